// Advice followed as printed, whatever the names in it. Every command a refusal advises is run
// as the account it was printed for, exactly as printed, by `sh -c`, round after round until
// the agent starts (or runs) cleanly; the names are those that real homes and shared folders
// hold, and some were chosen by another account to run commands of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { cannotSwitchToNobody, runVesk, startLinkedAgent, withAccounts } from './lib/harness.js';
import {
  ACCOUNTS, ANN, BOB, POLICY, ROOT, SUE, asAccount, commandOf, mkdir, problemLines, stateOf, write,
} from './lib/advice.js';

const BWRAP = '/usr/bin/bwrap';
const NOBODY = { uid: 65534, gid: 65534 };
// Names another account chose: run unquoted, each would leave the folder and make a file.
const PLANTED = 'a b;cd;touch PWNED;x';
const OPEN = 'o p;cd;touch PWNED;q';
const MAX_ROUNDS = 4;

// The agent's start as `as` (a program wrapper) with `env`: the lines it refused with, or null
// once it starts cleanly.
function startLines(env, as) {
  const r = runVesk(env, ['-mcp-config'], as);
  if (r.status === 0) return null;
  assert.equal(r.status, 1, r.stderr);
  return problemLines(r.stderr).map((l) => l.replace(/^\S+: /, ''));
}

// A job of one confined step, writing in `dir` of the workspace: the lines it was refused
// with, or null once it ran.
let jobs = 0;
async function runLines(gw, dir) {
  const id = `quoted-${++jobs}`;
  const job = {
    id,
    plan: { steps: [{ id: 's1', capability: 'exec.sandboxed', dir, argv: ['sh', '-c', 'echo run > made.txt'] }] },
    grant: { capabilities: ['exec.sandboxed'], output_dir: dir, max_runtime_sec: 60 },
    created_at_unix: Math.floor(Date.now() / 1000),
  };
  assert.equal((await gw.request({ type: 'job.submit', id: `r-${id}`, job })).ok, true);
  const done = await gw.next((m) => m.type === 'job.done' && m.job_id === id, 60000, `job.done ${id}`);
  if (done.state === 'done') return null;
  const refused = 'step s1: cannot confine this run: ';
  assert.ok(done.note.startsWith(refused), done.note);
  return done.note.slice(refused.length).split('\n');
}

// Each case: the account the advice is for, the set-up in `b` (a folder of root's, 0755; the
// home, and what must stay as it was), how the refusal is met (the start, unless `run`), and
// what must hold once it is over.
const CASES = [
  {
    // The chmod of the data directory and the removal both in the first round: once closed,
    // the folder is the user's alone, and what another member left in it is the user's to remove.
    name: 'a file of another group member named to run commands, in a data directory the group may write',
    who: SUE, rounds: 1,
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), SUE);
      const data = mkdir(path.join(home, '.orvelvesk'), SUE, 0o775);
      return { home, keep: [], planted: write(path.join(data, PLANTED), BOB, 'bob\'s\n', 0o644) };
    },
    after: (c) => assert.ok(!fs.existsSync(c.planted)),
  },
  {
    name: 'a home the group may write, in which another member made the data directory',
    who: SUE, rounds: 1,
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), SUE, 0o775);
      const data = mkdir(path.join(home, '.orvelvesk'), BOB, 0o755);
      write(path.join(data, 'config.json'), BOB, '{"bob":true}', 0o644);
      return { home, keep: [], data };
    },
    after: (c) => assert.deepEqual(stateOf(path.join(`${c.data}.old`, 'config.json')),
      { uid: BOB.uid, mode: 0o100644, held: '{"bob":true}' }),
  },
  {
    // Its name and the ".new" of a copy would be 256 bytes, one more than a name may be.
    name: 'a file of the user with a 252-byte name that others may write, in the data directory',
    who: ANN, rounds: 2,
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const long = write(path.join(mkdir(path.join(home, '.orvelvesk'), ANN), 'n'.repeat(252)), ANN, 'notes\n', 0o666);
      return { home, keep: [], long };
    },
    after: (c) => assert.deepEqual(stateOf(c.long), { uid: ANN.uid, mode: 0o100600, held: 'notes\n' }),
  },
  {
    name: 'a home whose path holds a space, an apostrophe and ö, with a policy.json others may write',
    who: ANN,
    make: (b) => {
      const home = mkdir(path.join(b, 'my o\'neil J\u00f6rg'), ANN);
      const policy = write(path.join(mkdir(path.join(home, '.orvelvesk'), ANN), 'policy.json'), ANN, POLICY, 0o666);
      return { home, keep: [], policy };
    },
    after: (c) => assert.deepEqual(stateOf(c.policy), { uid: ANN.uid, mode: 0o100600, held: POLICY }),
  },
  {
    name: 'a second sudo run: the data directory and its .old both root\'s',
    who: ANN,
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const data = mkdir(path.join(home, '.orvelvesk'), ROOT);
      write(path.join(data, 'config.json'), ROOT, '{"second":true}');
      const old = mkdir(path.join(home, '.orvelvesk.old'), ROOT);
      write(path.join(old, 'config.json'), ROOT, '{"first":true}');
      return { home, keep: [old, path.join(old, 'config.json')], data };
    },
    after: (c) => assert.deepEqual(stateOf(path.join(`${c.data}.old.2`, 'config.json')),
      { uid: 0, mode: 0o100600, held: '{"second":true}' }),
  },
  {
    name: 'a confined run refused for a folder every account may write, named to run commands',
    who: NOBODY, run: true,
    make: (b, agent) => {
      const out = path.join(agent.workspace, 'out');
      const open = mkdir(path.join(out, OPEN), NOBODY, 0o777);
      return { home: agent.home, keep: [out], open, dir: path.relative(agent.workspace, open) };
    },
    after: (c) => {
      // Made sticky: the others keep writing, and nobody but its owner renames what is in it.
      assert.equal(fs.statSync(c.open).mode & 0o7777, 0o1777);
      assert.equal(fs.readFileSync(path.join(c.open, 'made.txt'), 'utf8'), 'run\n');
    },
  },
];

// Every file named PWNED below `top`, and at "/" (where a shell's `cd` without HOME leads).
function planted(top) {
  const found = fs.readdirSync(top, { recursive: true }).filter((p) => path.basename(p) === 'PWNED');
  return fs.existsSync('/PWNED') ? [...found, '/PWNED'] : found;
}

test('every advised command, followed as printed by sh whatever the names, ends in a clean start and runs nothing else', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-accounts-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const inAccounts = withAccounts(dir, ACCOUNTS);
  for (const c of CASES) {
    for (const umask of ['002', '022']) {
      await t.test(`${c.name} (umask ${umask})`, async (st) => {
        if (c.run && !fs.existsSync(BWRAP)) return st.skip(`no bubblewrap at ${BWRAP}`);
        const b = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-quoted-'));
        st.after(() => fs.rmSync(b, { recursive: true, force: true }));
        fs.chmodSync(b, 0o755);
        let attempt;
        let ctx;
        // The confined run's agent runs as nobody, with no accounts of the set-up.
        const wrap = c.run ? [] : inAccounts;
        if (c.run) {
          const { gw, agent } = await startLinkedAgent(st, { uid: NOBODY.uid, policy: [{ program: 'sh' }] });
          ctx = c.make(b, agent);
          attempt = () => runLines(gw, ctx.dir);
        } else {
          ctx = c.make(b);
          const env = { PATH: process.env.PATH, HOME: ctx.home, TMPDIR: os.tmpdir() };
          attempt = () => startLines(env, asAccount(wrap, c.who, umask));
        }
        const before = ctx.keep.map(stateOf);
        const env = { PATH: process.env.PATH, HOME: ctx.home };
        const [cmd, ...rest] = asAccount(wrap, c.who, umask);
        let rounds = 0;
        for (let lines = await attempt(); lines; lines = await attempt()) {
          const most = c.rounds ?? MAX_ROUNDS;
          assert.ok(++rounds <= most, `still refused after ${most} rounds of advice:\n${lines.join('\n')}`);
          const commands = lines.map(commandOf).filter(Boolean);
          assert.ok(commands.length > 0, `nothing to run in:\n${lines.join('\n')}`);
          for (const advised of commands) {
            const r = spawnSync(cmd, [...rest, 'sh', '-c', advised], { env, cwd: '/', encoding: 'utf8' });
            assert.equal(r.status, 0, `${advised} failed: ${r.stderr}`);
          }
        }
        assert.ok(rounds > 0, 'refused at first');
        assert.deepEqual(planted(b).concat(planted(ctx.home)), [], 'a command of the names ran');
        assert.deepEqual(ctx.keep.map(stateOf), before, 'what the advice was not about is as it was');
        c.after(ctx);
      });
    }
  }
});
