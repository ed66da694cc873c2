// Who else may write a folder, as the runner and the start-up judge it: besides the mode bits,
// the entries of a POSIX access ACL (named users, the owning group and named groups, each
// through the mask) and the accounts a writing group holds. A folder others may write is
// refused where something in it could be swapped: around a confined run's write folder, and
// above the data directory. An entry that only lets another account read, a write masked off,
// a default ACL by itself, and a group that holds no account but root and the user, pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  START_MODES, cannotSwitchToNobody, chownTree, privateGroupAccount, runVesk as vesk, startAgentAs, startLinkedAgent,
  tempHome, withAccounts,
} from './lib/harness.js';

const BWRAP = '/usr/bin/bwrap';
const ANN = 4242;
// A group that holds one account besides ann and root, whatever this machine's own groups
// hold: "crew" (gid 4400), whose only member is bob (uid 4243).
const BOB = 'bob:x:4243:4243:bob:/nonexistent:/bin/sh';
const CREW_GID = 4400;
const CREW = `crew:x:${CREW_GID}:bob`;

const setfacl = (...args) => execFileSync('setfacl', args);

// Every start mode stops with status 1, `why` the last problem it names.
function refusedAtStart(env, why, wrap = []) {
  for (const args of START_MODES) {
    const r = vesk(env, args, wrap);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.ok(r.stderr.endsWith(`config: ${why}\n`), `${args}: ${r.stderr}`);
  }
}

// A one-step confined job whose write folder and working folder are `dir` (relative to the
// workspace); the step writes made.txt there. Gives its job.done.
async function writeJob(gw, id, dir) {
  const job = {
    id,
    plan: { steps: [{ id: 's1', capability: 'exec.sandboxed', dir, argv: ['sh', '-c', `echo ${id} > made.txt`] }] },
    grant: { capabilities: ['exec.sandboxed'], output_dir: dir, max_runtime_sec: 60 },
    created_at_unix: Math.floor(Date.now() / 1000),
  };
  const reply = await gw.request({ type: 'job.submit', id: `r-${id}`, job });
  assert.equal(reply.ok, true, reply.error);
  return gw.next((m) => m.type === 'job.done' && m.job_id === id, 60000, `job.done ${id}`);
}

const runnerText = (folder, writers, advice = `run chmod +t ${folder} (or chmod go-w ${folder} if nobody else needs to write in it)`) =>
  `${folder} can be written by ${writers}, so what is in it could be swapped while the run starts; ${advice}`;

test('ACL entries on a job\'s write folder: a writer other than root stops the run, named; readers, masked entries and a default ACL alone do not', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  if (process.getuid() !== 0) return t.skip('needs root to give folders to other accounts (CI runs as root)');
  const wrap = withAccounts(tempHome(t), { passwd: [BOB], group: [CREW] });
  const { gw, agent } = await startLinkedAgent(t, { wrap, policy: [{ program: 'sh' }] });
  const out = path.join(agent.workspace, 'out');
  fs.mkdirSync(out, { recursive: true });
  // Each case makes folders under out/ (root's, 0755) and names the write folder, and the
  // writers the refusal must name (none: the run writes).
  const cases = [
    { name: 'user nobody may only read', acl: ['-m', 'u:65534:r-x'] },
    { name: 'a named entry for root itself', acl: ['-m', 'u:0:rwx'] },
    { name: 'user nobody\'s write masked off', acl: ['-m', 'u:65534:rwx,m::r-x'] },
    // The mask shows as group write (mode 0775), but the owning group's own entry only reads.
    { name: 'a reader, a group of others that may only read, and a wide mask', group: 65534, acl: ['-m', 'u:65534:r-x,m::rwx'] },
    // The owning group's own entry may write, but the mask takes it away.
    { name: 'a group of others whose write is masked off', group: CREW_GID, acl: ['-m', 'g::rwx,u:65534:r-x,m::r-x'] },
    { name: 'a default ACL alone', acl: ['-d', '-m', 'u:65534:rwx'] },
    { name: 'user nobody may write', acl: ['-m', 'u:65534:rwx'], writers: 'user nobody (uid 65534) through its ACL' },
    { name: 'an account with no name may write', acl: ['-m', 'u:4999:rwx'], writers: 'user (uid 4999) through its ACL' },
    {
      name: 'a group that holds another account may write', acl: ['-m', `g:${CREW_GID}:rwx`],
      writers: 'group crew through its ACL, which also holds bob',
    },
    {
      // The folder's default ACL gives the new folder in it an access ACL of its own.
      name: 'a new folder made in one with a default ACL', acl: ['-d', '-m', 'u:65534:rwx'], below: 'new',
      writers: 'user nobody (uid 65534) through its ACL',
    },
  ];
  let n = 0;
  for (const c of cases) {
    await t.test(c.name, async () => {
      const id = `acl${++n}`;
      const top = path.join(out, id);
      fs.mkdirSync(top, { mode: 0o755 });
      if (c.group !== undefined) fs.chownSync(top, 0, c.group);
      setfacl(...c.acl, top);
      const dir = c.below ? path.join(top, c.below) : top;
      if (c.below) fs.mkdirSync(dir);
      const rel = path.relative(agent.workspace, dir);
      const made = path.join(dir, 'made.txt');
      const done = await writeJob(gw, id, rel);
      if (!c.writers) {
        assert.equal(done.state, 'done', done.note);
        assert.equal(fs.readFileSync(made, 'utf8'), `${id}\n`);
        return;
      }
      const why = runnerText(dir, c.writers);
      assert.deepEqual([done.state, done.note], ['failed', `step s1: cannot confine this run: ${why}`]);
      assert.ok(!fs.existsSync(made));
      await agent.entry((e) => e.action === 'exec.refused' && e.detail === `cannot confine: ${why}` && e.decision === 'deny',
        10000, `exec.refused for ${dir}`);
      // The advice works: chmod narrows the mask, and the entries no longer write.
      execFileSync('chmod', ['go-w', dir]);
      const again = await writeJob(gw, `${id}-again`, rel);
      assert.equal(again.state, 'done', again.note);
      assert.equal(fs.readFileSync(made, 'utf8'), `${id}-again\n`);
    });
  }
  assert.deepEqual(agent.journal().filter((e) => e.action === 'exec.run').map((e) => e.decision),
    Array(cases.length).fill('approved'), 'one run a case: the refused ones never ran');
});

// A default ACL that gives others write hands it to whatever is made below with group or
// other bits; the folders the agent makes itself for a job stay closed, so its own checks pass
// them on the next run.
test('folders the agent makes for a job below a default ACL that gives others write stay closed to them, and are used again', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  if (process.getuid() !== 0) return t.skip('needs root to name another account in an ACL (CI runs as root)');
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ program: 'sh' }] });
  const out = path.join(agent.workspace, 'out');
  fs.mkdirSync(out, { recursive: true });
  setfacl('-d', '-m', 'u:65534:rwx,o::rwx', out);
  const deeper = path.join(out, 'new', 'deeper');
  // No working folder: the agent makes the write folder itself.
  const job = (id, step) => ({
    id, plan: { steps: [{ id: 's1', capability: 'exec.sandboxed', ...step }] },
    grant: { capabilities: ['exec.sandboxed'], output_dir: 'out/new/deeper', max_runtime_sec: 60 },
    created_at_unix: Math.floor(Date.now() / 1000),
  });
  const submitted = await gw.request({ type: 'job.submit', id: 'r-d1', job: job('d1', { argv: ['sh', '-c', `echo d1 > ${deeper}/one.txt`] }) });
  assert.equal(submitted.ok, true, submitted.error);
  const first = await gw.next((m) => m.type === 'job.done' && m.job_id === 'd1', 60000, 'job.done d1');
  assert.equal(first.state, 'done', first.note);
  for (const d of [path.join(out, 'new'), deeper]) {
    // With an ACL the group bits are its mask: nothing but the owner may write.
    assert.equal(fs.statSync(d).mode & 0o022, 0, `${d} is mode ${(fs.statSync(d).mode & 0o7777).toString(8)}`);
  }
  const again = await writeJob(gw, 'd2', 'out/new/deeper');
  assert.equal(again.state, 'done', again.note);
  assert.equal(fs.readFileSync(path.join(deeper, 'made.txt'), 'utf8'), 'd2\n');
});

test('a home that user nobody may write through an ACL entry stops the start, named; one nobody may only read does not', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to name another account in an ACL (CI runs as root)');
  const cases = [
    { acl: 'u:65534:r-x' },
    { acl: 'u:65534:rwx', writers: 'user nobody (uid 65534) through its ACL' },
  ];
  for (const c of cases) {
    await t.test(c.acl, () => {
      const home = fs.realpathSync(tempHome(t));
      fs.chmodSync(home, 0o755);
      setfacl('-m', c.acl, home);
      const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
      if (!c.writers) {
        const r = vesk(env, ['-mcp-config']);
        assert.equal(r.status, 0, r.stderr);
        return;
      }
      const why = `${home} can be written by ${c.writers}, so the data directory below it is not safe; run chmod go-w ${home}`;
      refusedAtStart(env, why);
      const checks = JSON.parse(vesk(env, ['-doctor', '-json']).stdout).checks;
      assert.deepEqual(checks.filter((x) => x.name === 'data'), [{ name: 'data', status: 'fail', detail: why }]);
      assert.deepEqual(fs.readdirSync(home), [], 'nothing was made in the home');
    });
  }
});

// ---- An ordinary account with a group of her own ---------------------------------------------

// The account database of privateGroupAccount in `dir`, with more accounts and ann's group
// as given: `accounts` are [name, uid, primary gid] lines added to passwd, `groups` [name, gid,
// listed members] lines added to group (ann's own replaced when named). CREW_DB adds bob and
// crew.
function accountsFor(dir, { accounts = [], groups = [] }) {
  const passwd = path.join(dir, 'passwd');
  const group = path.join(dir, 'group');
  const base = fs.readFileSync('/etc/group', 'utf8');
  fs.writeFileSync(passwd, fs.readFileSync('/etc/passwd', 'utf8') + `ann:x:${ANN}:${ANN}:ann:/nonexistent:/bin/sh\n` +
    accounts.map(([name, uid, gid]) => `${name}:x:${uid}:${gid}:${name}:/nonexistent:/bin/sh\n`).join(''));
  const lines = groups.some(([name]) => name === 'ann') ? [] : [`ann:x:${ANN}:`];
  for (const [name, gid, members] of groups) lines.push(`${name}:x:${gid}:${members.join(',')}`);
  fs.writeFileSync(group, base + lines.map((l) => `${l}\n`).join(''));
}

const CREW_DB = { accounts: [['bob', 4243, 4243]], groups: [['crew', CREW_GID, ['bob']]] };

function needsAnn(t) {
  const why = cannotSwitchToNobody();
  if (why) return why;
  const probe = spawnSync('unshare', ['-m', 'true']);
  return probe.status === 0 ? '' : 'no mount namespaces here';
}

test('ann\'s 0775 home: group write counts as others\' when her group holds another account, named up to three', async (t) => {
  const why = needsAnn(t);
  if (why) return t.skip(why);
  const others = [['bob', 4243], ['cy', 4244], ['dee', 4245], ['eve', 4246], ['fay', 4247]];
  const accounts = others.map(([name, uid]) => [name, uid, uid]);
  const listed = (...names) => ({ accounts, groups: [['ann', ANN, names]] });
  const cases = [
    { name: 'hers alone', db: listed() },
    { name: 'root listed as well', db: listed('root') },
    { name: 'bob listed', db: listed('bob'), writers: 'group ann (mode 0775), which also holds bob' },
    {
      name: 'bob\'s primary group', db: { accounts: [['bob', 4243, ANN]] },
      writers: 'group ann (mode 0775), which also holds bob',
    },
    { name: 'ann, root and bob listed', db: listed('ann', 'root', 'bob'), writers: 'group ann (mode 0775), which also holds bob' },
    { name: 'two others', db: listed('bob', 'cy'), writers: 'group ann (mode 0775), which also holds bob and cy' },
    { name: 'three others', db: listed('bob', 'cy', 'dee'), writers: 'group ann (mode 0775), which also holds bob, cy and dee' },
    {
      name: 'five others', db: listed('bob', 'cy', 'dee', 'eve', 'fay'),
      writers: 'group ann (mode 0775), which also holds bob, cy, dee and 2 more',
    },
    {
      name: 'a group no account belongs to', gid: 4300, db: { groups: [['empty', 4300, []]] },
      writers: 'group empty (mode 0775), which no account in this machine\'s list belongs to, though members can be added ' +
        'beyond that list',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const top = fs.realpathSync(tempHome(t));
      fs.chmodSync(top, 0o755);
      const wrap = privateGroupAccount(top, ANN);
      accountsFor(top, c.db);
      const home = path.join(top, 'home');
      fs.mkdirSync(home);
      fs.chownSync(home, ANN, c.gid ?? ANN);
      fs.chmodSync(home, 0o775);
      const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
      if (!c.writers) {
        const r = vesk(env, ['-mcp-config'], wrap);
        assert.equal(r.status, 0, r.stderr);
        return;
      }
      const text = `${home} can be written by ${c.writers}, so the data directory below it is not safe; run chmod go-w ${home}`;
      refusedAtStart(env, text, wrap);
      assert.deepEqual(fs.readdirSync(home), [], 'nothing was made in the home');
    });
  }
});

// Ann's agent, linked to a fresh gateway, with her 0775 home `top`/home, her allow-list
// (sh) written by hand, and her workspace at `workspace` (made hers when missing), started
// from `/`, with bob and crew in the account database. Stopped after the test.
async function startAnn(t, top, workspace) {
  const wrap = privateGroupAccount(top, ANN);
  accountsFor(top, CREW_DB);
  const home = path.join(top, 'home');
  const data = path.join(home, '.orvelvesk');
  fs.mkdirSync(data, { recursive: true });
  const policy = path.join(data, 'policy.json');
  fs.writeFileSync(policy, JSON.stringify({ exec: { allow: [{ program: 'sh' }] } }));
  for (const p of [home, data, policy]) fs.chownSync(p, ANN, ANN);
  for (const d of [home, data]) fs.chmodSync(d, 0o775);
  if (!fs.existsSync(workspace)) {
    fs.mkdirSync(workspace, { recursive: true });
    fs.chownSync(workspace, ANN, ANN);
  }
  return startAgentAs(t, ANN, { home, wrap, args: ['-workspace', workspace] });
}

// A fresh folder for ann's accounts, open to be passed through.
function annTop(t) {
  const top = fs.realpathSync(tempHome(t));
  fs.chmodSync(top, 0o755);
  return top;
}

// As `install -d -o root -g ann -m 2775` leaves a project folder: root's, set-gid, written by
// ann's group, which holds her alone. Her workspace in it is as safe as in her home; the same
// folder given to a group that holds another account is not.
test('ann\'s workspace in a folder of root\'s that only her group may write: confined runs write there', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  const why = needsAnn(t);
  if (why) return t.skip(why);
  const top = annTop(t);
  const projects = path.join(top, 'home', 'projects');
  fs.mkdirSync(path.dirname(projects));
  execFileSync('install', ['-d', '-o', 'root', '-g', String(ANN), '-m', '2775', projects]);
  const ws = path.join(projects, 'ws');
  const { gw } = await startAnn(t, top, ws);
  fs.mkdirSync(path.join(ws, 'out', 'w'), { recursive: true });
  chownTree(ws, ANN);

  const done = await writeJob(gw, 'ann1', 'out/w');
  assert.equal(done.state, 'done', done.note);
  assert.equal(fs.readFileSync(path.join(ws, 'out', 'w', 'made.txt'), 'utf8'), 'ann1\n');

  // Given to a group that holds bob, the folder is one that others may write, and root's:
  // ann is told whom to ask, or to keep her workspace elsewhere in her home.
  fs.chownSync(projects, 0, CREW_GID);
  fs.chmodSync(projects, 0o2775);
  const refused = await writeJob(gw, 'ann2', 'out/w');
  const text = runnerText(projects, 'group crew (mode 2775), which also holds bob',
    `ask the owner of ${projects} (uid 0, root) to run chmod +t ${projects}, or use a workspace folder of your own`);
  assert.deepEqual([refused.state, refused.note], ['failed', `step s1: cannot confine this run: ${text}`]);
  assert.equal(fs.readFileSync(path.join(ws, 'out', 'w', 'made.txt'), 'utf8'), 'ann1\n');
});

// What a refused run tells ann to do depends on whose the folder is and where it lies: in her
// workspace she can write in a folder of her own instead; above it no write folder helps, and
// she needs another workspace, in her home if this one is outside it.
test('a run of ann\'s refused for a folder of root\'s or of another account: the advice fits where the folder lies', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  const why = needsAnn(t);
  if (why) return t.skip(why);
  const places = [
    {
      name: 'inside her home', up: (top) => path.join(top, 'home', 'projects'),
      elsewhere: 'use a workspace folder of your own',
    },
    { name: 'outside her home', up: (top) => path.join(top, 'srv'), elsewhere: 'use a workspace inside your home folder' },
  ];
  const ask = (d) => `ask the owner of ${d} (uid 0, root) to run chmod +t ${d}`;
  const foreign = (d) => `${d} is owned by another user (uid 65534, nobody), so what is in it could be swapped while the run starts`;
  for (const place of places) {
    await t.test(place.name, async () => {
      const top = annTop(t);
      const up = place.up(top);  // root's, holding her workspace
      fs.mkdirSync(up, { recursive: true, mode: 0o755 });
      const ws = path.join(up, 'ws');
      const { gw } = await startAnn(t, top, ws);
      const f = (i) => path.join(ws, `f${i}`);
      // Each step changes a folder and runs a job that writes in `dir`; `note` is the refusal
      // expected, or none when the run writes.
      const steps = [
        {
          name: 'a folder of root\'s in the workspace that she writes through an ACL entry of hers', dir: 'f1',
          make: () => {
            fs.mkdirSync(f(1), { mode: 0o755 });
            setfacl('-m', `u:${ANN}:rwx`, f(1));
          },
        },
        {
          name: 'a folder of root\'s in the workspace that her own group may write through an ACL entry', dir: 'g',
          make: () => {
            fs.mkdirSync(path.join(ws, 'g'), { mode: 0o755 });
            setfacl('-m', `g:${ANN}:rwx`, path.join(ws, 'g'));
          },
        },
        {
          name: 'a folder of root\'s in the workspace that crew may write through an ACL entry', dir: 'f2',
          make: () => {
            fs.mkdirSync(f(2), { mode: 0o755 });
            setfacl('-m', `u:${ANN}:rwx,g:${CREW_GID}:rwx`, f(2));
          },
          note: runnerText(f(2), 'group crew through its ACL, which also holds bob', `${ask(f(2))}, or write in a folder of your own`),
        },
        {
          name: 'a folder of another account in the workspace', dir: 'f3',
          make: () => {
            fs.mkdirSync(f(3), { mode: 0o777 });
            fs.chownSync(f(3), 65534, 65534);
          },
          note: `${foreign(f(3))}; write in a folder of your own`,
        },
        {
          name: 'the folder of root\'s holding the workspace, that crew may write through an ACL entry', dir: 'f1',
          make: () => setfacl('-m', `g:${CREW_GID}:rwx`, up),
          note: runnerText(up, 'group crew through its ACL, which also holds bob', `${ask(up)}, or ${place.elsewhere}`),
        },
        {
          name: 'the folder holding the workspace, given to another account', dir: 'f1',
          make: () => {
            setfacl('-b', up);
            fs.chownSync(up, 65534, 65534);
          },
          note: `${foreign(up)}; ${place.elsewhere}`,
        },
      ];
      const seen = [];
      const expected = [];
      let n = 0;
      for (const step of steps) {
        step.make();
        const done = await writeJob(gw, `adv${++n}`, step.dir);
        seen.push([step.name, done.state, done.note]);
        expected.push([step.name, step.note ? 'failed' : 'done', step.note ? `step s1: cannot confine this run: ${step.note}` : '']);
      }
      assert.deepEqual(seen, expected);
      assert.equal(fs.readFileSync(path.join(f(1), 'made.txt'), 'utf8'), 'adv1\n');
    });
  }
});

// Above the data directory, a folder of root's that a group holding bob may write through an
// ACL entry: ann is told whom to ask, or where else the data directory could go.
test('ann\'s data directory below a folder of root\'s that others may write through an ACL: the advice names HOME, or TMPDIR without it', async (t) => {
  const why = needsAnn(t);
  if (why) return t.skip(why);
  const cases = [
    {
      name: 'HOME set to it', top: (shared) => shared, env: (shared) => ({ HOME: shared }),
      elsewhere: 'set HOME to a folder of your own',
    },
    {
      name: 'no HOME, TMPDIR below it', top: (shared) => path.join(shared, 'tmp'),
      env: (shared) => ({ TMPDIR: path.join(shared, 'tmp') }),
      elsewhere: 'set HOME, or TMPDIR to a folder of your own',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const top = annTop(t);
      const wrap = privateGroupAccount(top, ANN);
      accountsFor(top, CREW_DB);
      const shared = path.join(top, 'shared');
      fs.mkdirSync(shared, { mode: 0o755 });
      setfacl('-m', `g:${CREW_GID}:rwx`, shared);
      const own = c.top(shared);
      if (own !== shared) {
        fs.mkdirSync(own, { mode: 0o700 });
        fs.chownSync(own, ANN, ANN);
      }
      const text = `config: ${shared} can be written by group crew through its ACL, which also holds bob, so the data ` +
        `directory below it is not safe; ask the owner of ${shared} (uid 0, root) to run chmod go-w ${shared}, or ${c.elsewhere}\n`;
      const r = vesk({ PATH: process.env.PATH, ...c.env(shared) }, ['-mcp-config'], wrap);
      assert.equal(r.status, 1, r.stderr);
      assert.ok(r.stderr.endsWith(text), r.stderr);
      assert.deepEqual(fs.readdirSync(own), [], 'nothing was made below the folder');
    });
  }
});

test('a file or folder of ours in the data directory that user nobody may write through an ACL entry stops the start, named', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to name another account in an ACL (CI runs as root)');
  const cases = [
    {
      name: 'policy.json', acl: 'u:65534:rw-',
      make: (p) => fs.writeFileSync(p, JSON.stringify({ exec: { allow: [{ program: 'echo' }] } }), { mode: 0o600 }),
      // A file is replaced: a chmod would not shut out a descriptor opened before.
      advice: (p) => `replace it: rm -f ${p}.new && (umask 077 && cp ${p} ${p}.new) && mv ${p}.new ${p} ` +
        '(a program that opened it for writing could still write it after a chmod)',
    },
    { name: 'jobs', make: (p) => fs.mkdirSync(p, { mode: 0o700 }), acl: 'u:65534:rwx', advice: (p) => `run chmod go-w ${p}` },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const h = fs.realpathSync(tempHome(t));
      const data = path.join(h, '.orvelvesk');
      fs.mkdirSync(data, { mode: 0o700 });
      const entry = path.join(data, c.name);
      c.make(entry);
      setfacl('-m', c.acl, entry);
      const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
      const why = `${entry} can be written by user nobody (uid 65534) through its ACL; ${c.advice(entry)}`;
      refusedAtStart(env, why);
      const checks = JSON.parse(vesk(env, ['-doctor', '-json']).stdout).checks;
      assert.deepEqual(checks.filter((x) => x.name === 'data'), [{ name: 'data', status: 'fail', detail: why }]);
    });
  }
});
