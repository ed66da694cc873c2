// What the agent refuses, and what it tells the user to do, through the binary. A file that
// another account may write is to be replaced, not chmodded: a program that opened it for
// writing keeps its descriptor after a chmod, not after the name is given a fresh copy. A run
// refused because the allow-list is not used says so, and why. Another account's home, a home
// that cannot be entered and a workspace link that leads nowhere stop the start with advice the
// account can follow; a confined run names every unsafe folder of its chain at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  START_MODES, cannotSwitchToNobody, chownTree, configLines, runVesk as vesk, startLinkedAgent, tempHome, waitFor,
} from './lib/harness.js';

const NOBODY = 65534;
const AS_NOBODY = ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'];
const BWRAP = '/usr/bin/bwrap';

const setfacl = (...args) => execFileSync('setfacl', args);
const envOf = (home) => ({ PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() });
const allowList = (...programs) => JSON.stringify({ exec: { allow: programs.map((program) => ({ program })) } });

// The self-check's checks, as `-doctor -json` gives them.
function doctorChecks(env) {
  const r = vesk(env, ['-doctor', '-json']);
  assert.ok(r.stdout.startsWith('{'), `no report: ${r.stderr}`);
  return JSON.parse(r.stdout).checks;
}

const REPLACE = 'replace it: ';
const writable = (p, writers) =>
  `${p} can be written by ${writers}; ${REPLACE}rm -f ${p}.new && (umask 077 && cp ${p} ${p}.new) && mv ${p}.new ${p} ` +
  '(a program that opened it for writing could still write it after a chmod)';

// Runs the command a refusal advises, as the user would type it (with a login shell's umask).
function follow(text) {
  const command = text.slice(text.indexOf(REPLACE) + REPLACE.length, text.indexOf(' (a program'));
  execFileSync('sh', ['-c', `umask 022 && ${command}`]);
}

// The ways a file of ours is left open to another account's writes.
const OPENED = [
  { name: 'mode 0666', open: (p) => fs.chmodSync(p, 0o666), writers: 'other users (mode 0666)' },
  { name: 'an ACL entry for user nobody', open: (p) => setfacl('-m', `u:${NOBODY}:rw-`, p), writers: `user nobody (uid ${NOBODY}) through its ACL` },
];

// A program of user nobody that opens `file` for writing and holds it; the line sent to it is
// written through that descriptor in place of what the file held, read back through it and
// printed.
const HOLDER = `
const fs = require('fs');
const fd = fs.openSync(process.argv[1], 'r+');
console.log('open');
let buf = '';
process.stdin.on('data', (d) => {
  buf += d;
  if (!buf.includes('\\n')) return;
  const text = buf.slice(0, buf.indexOf('\\n'));
  fs.ftruncateSync(fd, 0);
  fs.writeSync(fd, text, 0);
  const back = Buffer.alloc(text.length);
  fs.readSync(fd, back, 0, back.length, 0);
  console.log('wrote ' + back.toString());
  process.exit(0);
});`;

test('policy.json that another account may write: the start and the self-check say to replace it, which shuts out a descriptor opened before', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const home = fs.realpathSync(tempHome(t));
  const data = path.join(home, '.orvelvesk');
  fs.mkdirSync(data);
  // Passable, not readable, so that nobody can reach the file its ACL entry lets it write.
  for (const d of [home, data]) fs.chmodSync(d, 0o711);
  const policy = path.join(data, 'policy.json');
  fs.writeFileSync(policy, allowList('echo'), { mode: 0o600 });
  setfacl('-m', `u:${NOBODY}:rw-`, policy);

  const holder = spawn(AS_NOBODY[0], [...AS_NOBODY.slice(1), process.execPath, '-e', HOLDER, policy], { cwd: '/', stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => {
    if (holder.exitCode === null && holder.signalCode === null) holder.kill('SIGKILL');
  });
  let said = '';
  holder.stdout.on('data', (d) => (said += d));
  await waitFor(() => said.includes('open\n'), 10000, 'nobody\'s descriptor');

  const problem = writable(policy, `user nobody (uid ${NOBODY}) through its ACL`);
  for (const args of START_MODES) {
    const r = vesk(envOf(home), args);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.deepEqual(configLines(r.stderr), [problem], `${args}`);
  }
  const checks = doctorChecks(envOf(home));
  assert.deepEqual(checks.filter((c) => c.name === 'data'), [{ name: 'data', status: 'fail', detail: problem }]);

  // The advice as printed, then nobody writes its own allow-list through the old descriptor.
  follow(problem);
  const theirs = allowList('echo', 'touch');
  holder.stdin.write(`${theirs}\n`);
  await waitFor(() => said.includes('\nwrote'), 10000, 'nobody\'s write');
  assert.equal(said, `open\nwrote ${theirs}\n`, 'the descriptor still wrote');

  assert.equal(fs.readFileSync(policy, 'utf8'), allowList('echo'));
  const r = vesk(envOf(home), ['-mcp-config']);
  assert.equal(r.status, 0, r.stderr);
  const after = doctorChecks(envOf(home));
  assert.equal(after.find((c) => c.name === 'data'), undefined, JSON.stringify(after[0]));
  assert.deepEqual(after.find((c) => c.name === 'policy'), { name: 'policy', status: 'ok', detail: 'allowed programs: echo' });
});

const doneOf = (gw, id) => gw.next((m) => m.type === 'job.done' && m.job_id === id, 60000, `job.done ${id}`);

// A job of one confined step `argv`, run in `dir` of the workspace (when given) and allowed to
// write `output_dir`; gives its job.done.
async function runJob(gw, id, argv, { dir, output_dir = dir ?? 'out', output } = {}) {
  const step = { id: 's1', capability: 'exec.sandboxed', argv, ...(dir ? { dir } : {}), ...(output ? { output } : {}) };
  const job = {
    id,
    plan: { steps: [step] },
    grant: { capabilities: ['exec.sandboxed'], output_dir, max_runtime_sec: 60 },
    created_at_unix: Math.floor(Date.now() / 1000),
  };
  const reply = await gw.request({ type: 'job.submit', id: `r-${id}`, job });
  assert.equal(reply.ok, true, reply.error);
  return doneOf(gw, id);
}

test('an allow-list left open to other accounts while the agent runs: runs and jobs are refused as not using it, saying why; replaced, it is used again', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ program: 'sh' }] });
  const policy = path.join(agent.dataDir, 'policy.json');
  let n = 0;
  const run = () => gw.request({ type: 'tool_call', id: `t${++n}`, capability: 'exec.sandboxed', args: { argv: ['sh', '-c', 'true'] } }, 20000);
  assert.equal((await run()).ok, true, 'sh runs at the start');
  for (const c of OPENED) {
    await t.test(c.name, async () => {
      const before = agent.journal().length;
      c.open(policy);
      const problem = writable(policy, c.writers);
      const refusal = `refused: the allow-list ${policy} is not used: ${problem}`;
      const reply = await run();
      assert.deepEqual([reply.ok, reply.error], [false, refusal]);
      const done = await runJob(gw, `j${n}`, ['sh', '-c', 'true']);
      assert.deepEqual([done.state, done.note], ['failed', `step s1: ${refusal}`]);
      const errors = agent.journal().slice(before).filter((e) => e.action === 'exec.policy_error');
      assert.ok(errors.length >= 2, JSON.stringify(agent.journal().slice(before), null, 1));
      for (const e of errors) assert.deepEqual([e.detail, e.decision], [problem, 'deny-all']);

      follow(problem);
      const again = await run();
      assert.equal(again.ok, true, again.error);
    });
  }
});

test('a finished job\'s record left open to other accounts: its undo is refused with the advice to replace it, and works once replaced', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ program: 'sh' }] });
  for (const [i, c] of OPENED.entries()) {
    await t.test(c.name, async () => {
      const id = `ju${i}`;
      const made = path.join(agent.workspace, 'out', `${id}.txt`);
      const done = await runJob(gw, id, ['sh', '-c', `echo ${id} > out/${id}.txt`], { output: `out/${id}.txt` });
      assert.equal(done.state, 'done', done.note);
      const record = path.join(agent.dataDir, 'jobs', `${id}.json`);
      c.open(record);
      const problem = writable(record, c.writers);

      await gw.request({ type: 'job.undo', id: `u-${id}`, job_id: id });
      const refused = await gw.next((m) => m.type === 'job.undone' && m.job_id === id, 30000, 'job.undone');
      assert.deepEqual([refused.ok, refused.error], [false, problem]);
      assert.equal(fs.readFileSync(made, 'utf8'), `${id}\n`, 'the refused undo removed the job\'s file');

      follow(problem);
      await gw.request({ type: 'job.undo', id: `u2-${id}`, job_id: id });
      const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === id && m.ok, 30000, 'job.undone');
      assert.deepEqual(undone.removed, [`out/${id}.txt`]);
      assert.ok(!fs.existsSync(made));
    });
  }
});

// The lines a refused start names its problems on ("config: …", "workspace: …"), without the time.
const refusalLines = (stderr) => stderr.split('\n').filter((l) => /^(?:\S+ \S+ )?(?:config|workspace): /.test(l))
  .map((l) => l.replace(/^\S+ \S+ (?=(?:config|workspace): )/, ''));

test('a start the account cannot use its home for stops with advice it can follow', async (t) => {
  const root = () => (process.getuid() === 0 ? '' : 'needs root to give a home to another account (CI runs as root)');
  const cases = [
    {
      // As `su` without `-` leaves root: HOME and the data directory in it are another account's.
      name: 'root with HOME set to another account\'s home, data directory and all',
      needs: root,
      make: (top) => {
        const home = path.join(top, 'home');
        const data = path.join(home, '.orvelvesk');
        fs.mkdirSync(data, { recursive: true });
        fs.writeFileSync(path.join(data, 'policy.json'), allowList('echo'));
        chownTree(home, NOBODY);
        const advice = 'set HOME to your own home folder';
        return {
          env: envOf(home),
          lines: [
            `config: ${home} is owned by another user (uid ${NOBODY}, nobody), so the data directory below it is not safe; ${advice}`,
            `config: the data directory ${data} belongs to another user (uid ${NOBODY}, nobody); ${advice}`,
          ],
          // Nothing of theirs is for root to remove or take over.
          never: ['remove', 'chown'],
        };
      },
    },
    {
      // No command typed as printed names a folder whose name holds a line feed: the name to
      // move it aside to is given all the same.
      name: 'root with another account\'s data directory in a home whose name holds a line feed',
      needs: root,
      make: (top) => {
        const home = path.join(top, 'a\nb');
        const data = path.join(home, '.orvelvesk');
        fs.mkdirSync(data, { recursive: true });
        fs.chownSync(data, NOBODY, NOBODY);
        const shown = data.replace('\n', '\\n');
        return {
          env: envOf(home),
          lines: [`config: the data directory ${shown} belongs to another user (uid ${NOBODY}, nobody); ` +
            `its name holds control characters; move it aside by hand to ${shown}.old`],
        };
      },
    },
    {
      // As `sudo -u nobody` may leave it.
      name: 'an ordinary account with HOME set to root\'s',
      needs: () => cannotSwitchToNobody() || ((fs.statSync('/root').mode & 0o001) ? '/root can be entered by every account here' : ''),
      make: () => ({
        env: envOf('/root'), wrap: AS_NOBODY,
        lines: ['config: HOME (/root) cannot be entered by this account; set HOME to a folder of your own'],
      }),
    },
    {
      // A workspace link kept with the dotfiles, on a machine they were not checked out on.
      name: 'a workspace link that leads nowhere',
      needs: () => '',
      make: (top) => {
        fs.symlinkSync('dotfiles/ws', path.join(top, 'OrvelVesk'));
        return {
          env: envOf(top),
          lines: [`workspace: the workspace ${top}/OrvelVesk leads to ${top}/dotfiles/ws, which does not exist; create that folder or remove the link`],
          absent: path.join(top, 'dotfiles'),
        };
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (t2) => {
      const why = c.needs();
      if (why) return t2.skip(why);
      const top = fs.realpathSync(tempHome(t));
      fs.chmodSync(top, 0o755);
      const { env, wrap = [], lines, never = [], absent } = c.make(top);
      for (const args of START_MODES) {
        const r = vesk(env, args, wrap);
        assert.equal(r.status, 1, `${args}: ${r.stderr}`);
        assert.deepEqual(refusalLines(r.stderr), lines, `${args}: ${r.stderr}`);
        for (const word of never) assert.ok(!r.stderr.includes(word), `${args}: "${word}" in ${r.stderr}`);
        assert.equal(r.stdout, '', `${args}`);
      }
      if (absent) assert.ok(!fs.existsSync(absent), `${absent} was made`);
    });
  }
});

const CHECKS = ['workspace', 'journal', 'policy', 'sandbox', 'engines.documents', 'engines.video', 'engines.audio',
  'engines.images', 'exec', 'mcp', 'gateway'];
const TAGS = { ok: '[ ok ]', warn: '[warn]', fail: '[fail]' };

test('a link that leads nowhere in the self-check: its whole report, the link named on its own line', async (t) => {
  const cases = [
    {
      name: 'the workspace link',
      make: (home) => {
        fs.symlinkSync('dotfiles/ws', path.join(home, 'OrvelVesk'));
        return {
          check: {
            name: 'workspace', status: 'fail',
            detail: `the workspace ${home}/OrvelVesk leads to ${home}/dotfiles/ws, which does not exist; create that folder or remove the link`,
          },
          absent: path.join(home, 'dotfiles'),
          code: 1,
        };
      },
    },
    {
      name: 'a policy.json link into a folder of the user\'s own',
      make: (home) => {
        const data = path.join(home, '.orvelvesk');
        const mine = path.join(home, 'mine');
        for (const d of [data, mine]) fs.mkdirSync(d, { mode: 0o700 });
        const link = path.join(data, 'policy.json');
        const target = path.join(mine, 'policy.json');
        fs.symlinkSync(target, link);
        return {
          check: { name: 'policy', status: 'warn', detail: `${link} leads to ${target}, which does not exist yet: no program is allowed` },
          absent: target,
          code: 0,
        };
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const home = fs.realpathSync(tempHome(t));
      const { check, absent, code } = c.make(home);
      const checks = doctorChecks(envOf(home));
      assert.deepEqual(checks.map((x) => x.name), CHECKS);
      assert.deepEqual(checks.find((x) => x.name === check.name), check);
      const text = vesk(envOf(home), ['-doctor']);
      assert.equal(text.status, code, text.stderr);
      const lines = text.stdout.split('\n');
      assert.ok(lines[0].startsWith('Orvel Vesk self-check'), text.stdout);
      assert.deepEqual(lines.slice(2, 2 + CHECKS.length).map((l) => l.slice(7, 27).trim()), CHECKS, text.stdout);
      assert.ok(lines.includes(`${TAGS[check.status]} ${check.name.padEnd(20)} ${check.detail}`), text.stdout);
      assert.ok(!fs.existsSync(absent), `${absent} was made`);
    });
  }
});

test('a confined run below two folders others may write names both, each with its advice', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ program: 'sh' }] });
  const a = path.join(agent.workspace, 'out', 'a');
  const b = path.join(a, 'b');
  fs.mkdirSync(b, { recursive: true });
  for (const d of [a, b]) fs.chmodSync(d, 0o777);
  const open = (d) => `${d} can be written by other users (mode 0777), so what is in it could be swapped while the run ` +
    `starts; run chmod +t ${d} (or chmod go-w ${d} if nobody else needs to write in it)`;
  const why = `${open(a)}\n${open(b)}`;
  const argv = ['sh', '-c', 'echo run > made.txt'];
  const refused = await runJob(gw, 'two', argv, { dir: 'out/a/b' });
  assert.deepEqual([refused.state, refused.note], ['failed', `step s1: cannot confine this run: ${why}`]);
  assert.ok(!fs.existsSync(path.join(b, 'made.txt')));
  await agent.entry((e) => e.action === 'exec.refused' && e.detail === `cannot confine: ${why}`, 10000, 'exec.refused');

  // Both pieces of advice followed, the run writes.
  execFileSync('chmod', ['+t', a, b]);
  const done = await runJob(gw, 'two-again', argv, { dir: 'out/a/b' });
  assert.equal(done.state, 'done', done.note);
  assert.equal(fs.readFileSync(path.join(b, 'made.txt'), 'utf8'), 'run\n');
});
