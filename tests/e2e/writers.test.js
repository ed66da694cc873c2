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
  Agent, FakeGateway, VESK, cannotSwitchToNobody, chownTree, forwarderOf, freePort, privateGroupAccount,
  startLinkedAgent, tempHome,
} from './lib/harness.js';

const BWRAP = '/usr/bin/bwrap';
const ANN = 4242;

const setfacl = (...args) => execFileSync('setfacl', args);

// Runs vesk to its end with standard input closed, through `wrap` when given.
function vesk(env, args, wrap = []) {
  const [cmd, ...rest] = [...wrap, VESK, ...args];
  const r = spawnSync(cmd, rest, { env, input: '', encoding: 'utf8', timeout: 60000, cwd: '/' });
  if (r.error) throw r.error;
  return r;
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

const runnerText = (folder, writers, advice = `run chmod go-w ${folder}`) =>
  `${folder} can be written by ${writers}, so what is in it could be swapped while the run starts; ${advice}`;

test('ACL entries on a job\'s write folder: a writer other than root stops the run, named; readers, masked entries and a default ACL alone do not', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  if (process.getuid() !== 0) return t.skip('needs root to give folders to other accounts (CI runs as root)');
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ program: 'sh' }] });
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
    { name: 'a default ACL alone', acl: ['-d', '-m', 'u:65534:rwx'] },
    { name: 'user nobody may write', acl: ['-m', 'u:65534:rwx'], writers: 'user nobody (uid 65534) through its ACL' },
    { name: 'an account with no name may write', acl: ['-m', 'u:4999:rwx'], writers: 'user (uid 4999) through its ACL' },
    {
      name: 'a group of nobody\'s may write', acl: ['-m', 'g:65534:rwx'],
      writers: 'group nogroup through its ACL, which also holds nobody',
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
      for (const args of [['-mcp-config'], ['--no-tray', '--listen', '127.0.0.1:0']]) {
        const r = vesk(env, args);
        assert.equal(r.status, 1, `${args}: ${r.stderr}`);
        assert.ok(r.stderr.endsWith(`config: ${why}\n`), `${args}: ${r.stderr}`);
      }
      const checks = JSON.parse(vesk(env, ['-doctor', '-json']).stdout).checks;
      assert.deepEqual(checks.filter((x) => x.name === 'data'), [{ name: 'data', status: 'fail', detail: why }]);
      assert.deepEqual(fs.readdirSync(home), [], 'nothing was made in the home');
    });
  }
});

// ---- An ordinary account with a group of her own ---------------------------------------------

// The account database of privateGroupAccount in `dir`, with more accounts and ann's group
// as given: `accounts` are [name, uid, primary gid] lines added to passwd, `groups` [name, gid,
// listed members] lines added to group (ann's own replaced when named).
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
      writers: 'group empty (mode 0775), which no account belongs to',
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
      for (const args of [['-mcp-config'], ['--no-tray', '--listen', '127.0.0.1:0']]) {
        const r = vesk(env, args, wrap);
        assert.equal(r.status, 1, `${args}: ${r.stderr}`);
        assert.ok(r.stderr.endsWith(`config: ${text}\n`), `${args}: ${r.stderr}`);
      }
      assert.deepEqual(fs.readdirSync(home), [], 'nothing was made in the home');
    });
  }
});

// Ann's agent, linked to a fresh gateway, with her 0775 home `top`/home, her allow-list
// (sh) written by hand, and her workspace at `workspace` (made hers when missing), started
// from `/`. Stopped after the test.
async function startAnn(t, top, workspace) {
  const wrap = privateGroupAccount(top, ANN);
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
  const gw = await new FakeGateway().start();
  const forwarder = await forwarderOf(ANN, gw.port);
  const agent = new Agent({
    home, gateway: `ws://127.0.0.1:${forwarder.port}/ws/vesk`, listen: `127.0.0.1:${await freePort()}`, wrap, cwd: '/',
    args: ['-workspace', workspace],
  }).start();
  t.after(async () => {
    await agent.stop();
    forwarder.proc.kill('SIGKILL');
    await gw.close();
  });
  await gw.connected();
  await gw.next((m) => m.type === 'hello', 15000, 'hello');
  return { gw, agent, home };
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

  // Given to nobody's group, the folder is one that others may write, and root's: ann is
  // told whom to ask, or to keep her workspace elsewhere in her home.
  fs.chownSync(projects, 0, 65534);
  fs.chmodSync(projects, 0o2775);
  const refused = await writeJob(gw, 'ann2', 'out/w');
  const text = runnerText(projects, 'group nogroup (mode 2775), which also holds nobody',
    `ask the owner of ${projects} (uid 0) to run chmod go-w ${projects}, or use a workspace folder of your own`);
  assert.deepEqual([refused.state, refused.note], ['failed', `step s1: cannot confine this run: ${text}`]);
  assert.equal(fs.readFileSync(path.join(ws, 'out', 'w', 'made.txt'), 'utf8'), 'ann1\n');
});

// What a refused run tells ann to do depends on whose the folder is and where her workspace
// lies: inside her home she can pick another folder there, outside it she is sent home.
test('a run of ann\'s refused for a folder of root\'s or of another account: the advice fits where her workspace lies', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  const why = needsAnn(t);
  if (why) return t.skip(why);
  // Root's, written by ann herself through an ACL entry (the run writes); root's, written by
  // nobody's group through one; and nobody's own.
  const folders = [
    {
      name: 'root\'s, hers through an ACL entry', make: (d) => {
        fs.mkdirSync(d, { mode: 0o755 });
        setfacl('-m', `u:${ANN}:rwx`, d);
      },
    },
    {
      name: 'root\'s', make: (d) => {
        fs.mkdirSync(d, { mode: 0o755 });
        setfacl('-m', 'g:65534:rwx', d);
      },
      text: (d, elsewhere) => runnerText(d, 'group nogroup through its ACL, which also holds nobody',
        `ask the owner of ${d} (uid 0) to run chmod go-w ${d}, or ${elsewhere}`),
    },
    {
      name: 'of another account', make: (d) => {
        fs.mkdirSync(d, { mode: 0o755 });
        fs.chownSync(d, 65534, 65534);
      },
      text: (d, elsewhere, notOurs) => `${d} is owned by another user (uid 65534), so what is in it could be swapped while ` +
        `the run starts; ${notOurs}`,
    },
  ];
  const places = [
    {
      name: 'inside her home', ws: (top) => path.join(top, 'home', 'OrvelVesk'),
      elsewhere: 'use a workspace folder of your own', notOurs: 'write in a folder of your own',
    },
    {
      name: 'outside her home', ws: (top) => path.join(top, 'srv', 'ws'),
      elsewhere: 'use a workspace inside your home folder', notOurs: 'use a workspace inside your home folder',
    },
  ];
  for (const place of places) {
    await t.test(place.name, async () => {
      const top = annTop(t);
      const ws = place.ws(top);
      const { gw } = await startAnn(t, top, ws);
      let n = 0;
      for (const f of folders) {
        const dir = path.join(ws, `f${++n}`);
        f.make(dir);
        const done = await writeJob(gw, `adv${n}`, `f${n}`);
        if (!f.text) {
          assert.equal(done.state, 'done', `${f.name}: ${done.note}`);
          assert.equal(fs.readFileSync(path.join(dir, 'made.txt'), 'utf8'), `adv${n}\n`);
          continue;
        }
        const text = f.text(dir, place.elsewhere, place.notOurs);
        assert.deepEqual([done.state, done.note], ['failed', `step s1: cannot confine this run: ${text}`], f.name);
      }
    });
  }
});

// Above the data directory, a folder of root's that nobody's group may write through an ACL
// entry: ann is told whom to ask, or where else the data directory could go.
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
      const shared = path.join(top, 'shared');
      fs.mkdirSync(shared, { mode: 0o755 });
      setfacl('-m', 'g:65534:rwx', shared);
      const own = c.top(shared);
      if (own !== shared) {
        fs.mkdirSync(own, { mode: 0o700 });
        fs.chownSync(own, ANN, ANN);
      }
      const text = `config: ${shared} can be written by group nogroup through its ACL, which also holds nobody, so the data ` +
        `directory below it is not safe; ask the owner of ${shared} (uid 0) to run chmod go-w ${shared}, or ${c.elsewhere}\n`;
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
    },
    { name: 'jobs', make: (p) => fs.mkdirSync(p, { mode: 0o700 }), acl: 'u:65534:rwx' },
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
      const why = `${entry} can be written by user nobody (uid 65534) through its ACL; run chmod go-w ${entry}`;
      for (const args of [['-mcp-config'], ['--no-tray', '--listen', '127.0.0.1:0']]) {
        const r = vesk(env, args);
        assert.equal(r.status, 1, `${args}: ${r.stderr}`);
        assert.ok(r.stderr.endsWith(`config: ${why}\n`), `${args}: ${r.stderr}`);
      }
      const checks = JSON.parse(vesk(env, ['-doctor', '-json']).stdout).checks;
      assert.deepEqual(checks.filter((x) => x.name === 'data'), [{ name: 'data', status: 'fail', detail: why }]);
    });
  }
});
