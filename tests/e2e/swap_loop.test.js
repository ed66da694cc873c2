// A write folder that another account swaps, again and again, while confined job steps start.
// Bubblewrap 0.8 turns a folder handed to it by descriptor back into a path, mounts that path
// and then compares the descriptor with what the mount point shows; a loop that keeps swapping
// the folder for a link to a folder outside the workspace and back can win both steps, and the
// run then writes outside. So a run whose bound folders lie in a chain that another account
// could rename is refused before bubblewrap starts. Here user nobody loops the swap inside a
// workspace folder that every account may write (0777), inside a sticky one (1777) where the
// swapped folder is nobody's own, and inside one of root's (0755) that an ACL entry lets
// nobody write; the steps write into it by absolute path and in their working folder, and
// nothing may land in the private folder outside the workspace. The same holds for the folder
// a run starts in: a working folder in a drop folder that another account swaps, and a shared
// workspace swapped while runs start without a sandbox.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { cannotSwitchToNobody, chownTree, consentApi, startLinkedAgent, tempHome } from './lib/harness.js';

const BWRAP = '/usr/bin/bwrap';
const STEPS = 600;    // single-step jobs by default; about a third of them reach bubblewrap
const IN_FLIGHT = 6;  // jobs running at once

// Run as nobody in `dir`: makes `w` first when asked, puts a link `w.real` to `target` beside
// it, and then swaps the two names for ever, each time with one atomic exchange (renameat2
// RENAME_EXCHANGE): the link stands as `w` for 0.1 ms, the folder for 0.3 ms. So `w` is never
// missing, which would have the agent make the write folder itself, and the loop never stops
// on a name it cannot take back. The link stands for the shorter time so that more steps get
// past the checks of their working folder; with the current agent about one step in fifty
// still writes outside.
const SWAPPER = `
require 'syscall.ph';
my ($dir, $target, $make) = @ARGV;
chdir $dir or die "chdir $dir: $!\\n";
if ($make) { mkdir 'w', 0755 or die "mkdir w: $!\\n" }
symlink $target, 'w.real' or die "symlink w.real: $!\\n";
my ($from, $to) = ('w', 'w.real');  # syscall takes strings it may write
$| = 1;
print "ready\\n";
for (;;) {
  for my $wait (0.0001, 0.0003) {
    syscall(&SYS_renameat2, -100, $from, -100, $to, 2) == 0 or die "renameat2: $!\\n";
    select(undef, undef, undef, $wait);
  }
}
`;

// The swap loop as user nobody on the last processor, once its folder and link are in place.
async function startSwapper(dir, target, make) {
  const cpu = String(os.availableParallelism() - 1);
  const proc = spawn('taskset', ['-c', cpu, 'setpriv', '--reuid=65534', '--regid=65534', '--clear-groups',
    'perl', '-e', SWAPPER, dir, target, make ? '1' : ''], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  const exited = once(proc, 'exit');
  const ready = once(proc.stdout, 'data');
  const first = await Promise.race([ready.then(() => 'ready'), exited.then(() => 'exit')]);
  if (first !== 'ready') throw new Error(`the swap loop did not start: ${err}`);
  return {
    // Stops the loop; true when it was still swapping (it ends only by an error).
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return false;
      proc.kill('SIGKILL');
      await exited;
      return true;
    },
    get error() {
      return err;
    },
  };
}

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const cases = [
  {
    name: 'a folder every account may write (0777)',
    mode: 0o777,
    nobodysW: false,
    refusal: (shared) => `cannot confine this run: ${escape(shared)} can be written by other users \\(mode 0777\\)`,
  },
  {
    name: 'a sticky folder (1777) holding a folder of another account',
    mode: 0o1777,
    nobodysW: true,
    // Named as the run found it: `w`, or `w.real` while the loop had it aside; the link as
    // the way the step named its folder met it.
    refusal: (shared) => `cannot confine this run: ${escape(path.join(shared, 'w'))}(?:\\.real)? is (?:owned by|a link of) another user \\(uid 65534, nobody\\)`,
  },
  {
    // Its owning group (root's own) and the others may not write; the named entry is what
    // lets nobody swap, though the mode bits show only its mask (0775).
    name: 'a folder of root\'s (0755) that user nobody may write through an ACL entry',
    mode: 0o755,
    acl: 'u:65534:rwx',
    nobodysW: false,
    steps: 300,
    refusal: (shared) => `cannot confine this run: ${escape(shared)} can be written by user nobody \\(uid 65534\\) through its ACL`,
  },
];

for (const c of cases) {
  test(`a write folder swapped in a loop by another account inside ${c.name}: nothing lands outside, the runs are refused`, async (t) => {
    if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
    const why = cannotSwitchToNobody();
    if (why) return t.skip(why);
    // Registered first, so it runs before the agent is stopped and its home removed.
    let swapper;
    t.after(() => swapper?.stop());
    const { gw, agent, home } = await startLinkedAgent(t, { policy: [{ program: 'sh', max_runtime_sec: 30 }] });

    // The home, the workspace and out stay root's and closed to writes by others; nobody may
    // only pass through them to out/shared. The folder outside is root's alone.
    const shared = path.join(agent.workspace, 'out', 'shared');
    const w = path.join(shared, 'w');
    const outside = path.join(home, 'outside');
    fs.mkdirSync(outside, { mode: 0o700 });
    for (const d of [home, agent.workspace, path.dirname(shared)]) fs.chmodSync(d, 0o711);
    fs.mkdirSync(shared);
    fs.chmodSync(shared, c.mode);
    if (c.acl) execFileSync('setfacl', ['-m', c.acl, shared]);
    if (!c.nobodysW) fs.mkdirSync(w, { mode: 0o755 });
    swapper = await startSwapper(shared, path.relative(shared, outside), c.nobodysW);

    // Each step writes one file by its absolute path and one in its working folder, the write
    // folder itself.
    const submit = async (i) => {
      const id = `j${i}`;
      const step = {
        id: 's1', capability: 'exec.sandboxed', dir: 'out/shared/w',
        argv: ['sh', '-c', `echo ${i} > ${w}/abs-${i}.txt; echo ${i} > rel-${i}.txt`],
      };
      const reply = await gw.request({
        type: 'job.submit', id: `r${i}`,
        job: {
          id, plan: { steps: [step] },
          grant: { capabilities: ['exec.sandboxed'], output_dir: 'out/shared/w', max_runtime_sec: 60 },
          created_at_unix: Math.floor(Date.now() / 1000),
        },
      });
      assert.equal(reply.ok, true, reply.error);
      return gw.next((m) => m.type === 'job.done' && m.job_id === id, 60000, `job.done ${id}`);
    };
    const steps = c.steps ?? STEPS;
    const done = [];
    let next = 0;
    await Promise.all(Array.from({ length: IN_FLIGHT }, async () => {
      while (next < steps) done.push(await submit(next++));
    }));
    assert.equal(await swapper.stop(), true, `the swap loop stopped early: ${swapper.error}`);

    // Checked before the refusals: the current agent must fail here, on what got out.
    const landed = fs.readdirSync(outside);
    assert.deepEqual(landed, [], `${landed.length} files from ${steps} steps landed in ${outside}`);

    // No program ran. A step is refused for the folder that others could swap, or, when the
    // link stood as `w` as the job or the run looked at it, because it leads outside.
    const refusal = new RegExp(`^failed: step s1: ${c.refusal(shared)}`);
    const notes = done.map((d) => `${d.state}: ${d.note}`);
    const pattern = new RegExp(`^(${c.refusal(shared)}|failed: step s1(?: dir|: working dir|: write dir): path escapes workspace$)`);
    for (const note of notes) assert.ok(refusal.test(note) || pattern.test(note), note);
    const refused = notes.filter((n) => refusal.test(n)).length;
    assert.ok(refused >= steps / 6, `${refused} of ${steps} steps refused for the folder:\n${notes.join('\n')}`);
    const ledger = agent.journal();
    assert.deepEqual(ledger.filter((e) => e.action === 'exec.run'), []);
    assert.ok(ledger.filter((e) => e.action === 'exec.refused').length >= refused);
  });
}

// Runs of `argv` through the gateway's tool call, `count` in all and `inFlight` at once, each
// in working folder `dir` (blank: the workspace root); the replies in order of their ends.
async function toolRuns(gw, { argv, dir, count, inFlight = 4 }) {
  const replies = [];
  let next = 0;
  await Promise.all(Array.from({ length: inFlight }, async () => {
    while (next < count) {
      const i = next++;
      replies.push(await gw.request({ type: 'tool_call', id: `t${i}`, capability: 'exec.sandboxed', args: { argv, dir } }, 60000));
    }
  }));
  return replies;
}

// A working folder in a drop folder of the workspace that another account may write (0777):
// that account exchanges the user's folder there with a link to a folder of its own, again
// and again, while confined runs start in it. The sandbox enters the working folder by a path,
// which the swap could lead into that account's folder, where what the run reads (a Makefile,
// a script) is that account's choice. No run starts anywhere but in the folder that was
// checked: each is refused, naming the drop folder that others may write.
test('a working folder in a drop folder another account may write, swapped in a loop with that account\'s link: no run starts in its folder', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  let swapper;
  t.after(() => swapper?.stop());
  const { gw, agent, home } = await startLinkedAgent(t, { policy: [{ program: 'cat', max_runtime_sec: 30 }] });
  for (const d of [home, agent.workspace]) fs.chmodSync(d, 0o755);
  const drop = path.join(agent.workspace, 'in');
  fs.mkdirSync(drop);
  fs.chmodSync(drop, 0o777);
  fs.mkdirSync(path.join(drop, 'w'), { mode: 0o755 });
  fs.writeFileSync(path.join(drop, 'w', 'input.txt'), 'the user\'s\n');
  const theirs = path.join(home, 'theirs');
  fs.mkdirSync(theirs);
  fs.writeFileSync(path.join(theirs, 'input.txt'), 'the other account\'s\n');
  chownTree(theirs, 65534);
  swapper = await startSwapper(drop, theirs, false);

  const replies = await toolRuns(gw, { argv: ['cat', 'input.txt'], dir: 'in/w', count: 40 });
  assert.equal(await swapper.stop(), true, `the swap loop stopped early: ${swapper.error}`);

  const started = replies.filter((r) => r.ok).map((r) => r.data.stdout);
  assert.deepEqual(started.filter((out) => out !== 'the user\'s\n'), [], `${started.length} of ${replies.length} runs started`);
  const refusal = `cannot confine this run: ${drop} can be written by other users (mode 0777), so what is in it ` +
    `could be swapped while the run starts; run chmod +t ${drop} (or chmod go-w ${drop} if nobody else needs to write in it)`;
  // Named first is the drop folder; what the loop had put in place of the folder may follow.
  for (const r of replies.filter((x) => !x.ok)) {
    assert.ok(r.error.split('\n')[0] === refusal || r.error === 'working dir: path escapes workspace', r.error);
  }
  assert.deepEqual(started, []);
});

// Nobody else may rename the user's folder in a sticky one, but that account's link there
// chooses which folder of the user's a run would start in (a platform's run), or write (a
// local client's, approved).
const NAMED_THROUGH_LINK = [
  { key: 'dir', advice: 'run it', run: async ({ gw }, argv) => gw.request({ type: 'tool_call', id: 'r1', capability: 'exec.sandboxed', args: { argv, dir: 'in/w' } }, 20000) },
  {
    key: 'write_dir',
    advice: 'write',
    run: async ({ agent }, argv) => {
      const consent = await consentApi(agent);
      const reply = fetch(`http://${agent.listen}/api/agent`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ op: 'exec', argv, write_dir: 'in/w' }),
      }).then((r) => r.json());
      await consent.decide((q) => q.kind === 'exec', true);
      return reply;
    },
  },
];
for (const c of NAMED_THROUGH_LINK) {
  test(`a ${c.key} named through another account's link in a sticky drop folder: the confined run is refused, naming the link`, async (t) => {
    if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
    const linked = await startLinkedAgent(t, { policy: [{ program: 'sh' }] });
    const { agent, home } = linked;
    for (const d of [home, agent.workspace]) fs.chmodSync(d, 0o755);
    const drop = path.join(agent.workspace, 'in');
    fs.mkdirSync(path.join(drop, 'mine'), { recursive: true });
    fs.chmodSync(drop, 0o1777);
    const link = path.join(drop, 'w');
    fs.symlinkSync('mine', link);
    fs.lchownSync(link, 65534, 65534);

    const r = await c.run(linked, ['sh', '-c', `touch ran ${path.join(drop, 'mine', 'ran')}`]);
    assert.equal(r.error, `cannot confine this run: ${link} is a link of another user (uid 65534, nobody), so what is in it ` +
      `could be swapped while the run starts; ${c.advice} in a folder of your own`);
    assert.deepEqual(fs.readdirSync(path.join(drop, 'mine')), []);
  });
}

// A workspace in a share that every account may write (0777), exchanged by another account
// with a link to a private folder of the user's, again and again, while runs start without a
// sandbox: a run that entered the workspace by its path would start in the private folder and
// read it. Each run starts in the workspace the agent holds, or is refused as moved.
test('a shared workspace swapped in a loop with a link to a private folder while unconfined runs start: every run starts in the workspace', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  let swapper;
  t.after(() => swapper?.stop());
  const top = fs.realpathSync(tempHome(t));
  fs.chmodSync(top, 0o755);
  const share = path.join(top, 'share');
  const ws = path.join(share, 'w');
  const priv = path.join(top, 'private');
  fs.mkdirSync(share);
  fs.chmodSync(share, 0o777);
  fs.mkdirSync(ws, { mode: 0o755 });
  fs.writeFileSync(path.join(ws, 'mark.txt'), 'the workspace\n');
  fs.mkdirSync(priv, { mode: 0o700 });
  fs.writeFileSync(path.join(priv, 'mark.txt'), 'private\n');
  // No bubblewrap on the search path: the runs are unconfined.
  const bin = path.join(top, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync('/bin/cat', path.join(bin, 'cat'));
  const { gw, agent } = await startLinkedAgent(t, {
    args: ['--workspace', ws], env: { PATH: bin }, policy: [{ program: 'cat', max_runtime_sec: 30 }],
  });
  swapper = await startSwapper(share, priv, false);

  const replies = await toolRuns(gw, { argv: ['cat', 'mark.txt'], dir: '', count: 40 });
  assert.equal(await swapper.stop(), true, `the swap loop stopped early: ${swapper.error}`);

  const moved = `the workspace ${ws} was moved or replaced since the agent started; restart it`;
  const outcomes = replies.map((r) => (r.ok ? r.data.stdout : r.error));
  assert.deepEqual(outcomes.filter((o) => o !== 'the workspace\n' && o !== moved), [], outcomes.join(''));
  assert.ok(outcomes.includes('the workspace\n'), outcomes.join(''));
  assert.ok(agent.journal().some((e) => e.action === 'exec.unconfined'));
});
