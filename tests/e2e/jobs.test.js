// Jobs driven by the platform over the link against the real agent: submission, progress in
// order, cancel during a running program, resume, undo, and the refusals that keep a job's
// record honest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { cannotSwitchToNobody, chownTree, jobRecord, startLinkedAgent, tempHome } from './lib/harness.js';
import { exchangeAs } from './lib/swap.js';

const NOBODY = 65534;

const POLICY = [{ program: 'sh', max_runtime_sec: 60 }, { program: 'true' }];

function job(id, steps, extra = {}) {
  return {
    id,
    plan: { steps: steps.map(([argv, output], i) => ({ id: `s${i + 1}`, capability: 'exec.sandboxed', argv, ...(output ? { output } : {}) })) },
    grant: { capabilities: ['exec.sandboxed'], output_dir: 'out', max_runtime_sec: 120 },
    created_at_unix: Math.floor(Date.now() / 1000),
    ...extra,
  };
}

const progressOf = (gw, id) => gw.ofType('job.progress').map((m) => m.progress).filter((p) => p.job_id === id);
const doneOf = (gw, id) => gw.next((m) => m.type === 'job.done' && m.job_id === id, 30000, `job.done ${id}`);
const ledger = (agent, prefix) =>
  agent.journal().filter((e) => e.action.startsWith(prefix)).map((e) => `${e.action}|${e.detail}|${e.decision}`);

test('a submitted job reports its progress in order, ends with job.done and can be undone', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY });
  const reply = await gw.request({
    type: 'job.submit', id: 'r1',
    job: job('j1', [[['sh', '-c', 'echo hi > out/a.txt'], 'out/a.txt'], [['true']]]),
  });
  assert.deepEqual(reply, { data: { job_id: 'j1', state: 'queued' }, id: 'r1', ok: true, type: 'reply' });
  const done = await doneOf(gw, 'j1');
  assert.deepEqual(done, {
    artifacts: [{ path: 'out/a.txt', bytes: 3, step_id: 's1' }], job_id: 'j1', note: '', state: 'done', type: 'job.done',
  });
  // The acceptance reaches the platform before any progress of the run.
  const types = gw.messages.filter((m) => m.id === 'r1' || m.progress?.job_id === 'j1' || m.job_id === 'j1').map((m) => m.type);
  assert.deepEqual(types, ['reply', 'job.progress', 'job.progress', 'job.progress', 'job.progress', 'job.progress', 'job.progress', 'job.done']);
  assert.deepEqual(progressOf(gw, 'j1').map((p) => [p.state, p.step_index, p.step_id, p.steps_done, p.note]), [
    ['running', 0, undefined, 0, undefined],
    ['running', 0, 's1', 0, 'running s1'],
    ['running', 0, 's1', 1, 'done s1'],
    ['running', 1, 's2', 1, 'running s2'],
    ['running', 1, 's2', 2, 'done s2'],
    ['done', 0, undefined, 2, undefined],
  ]);
  await agent.entry((e) => e.action === 'job.finished');
  const jobEntries = ledger(agent, 'job.');
  assert.deepEqual(jobEntries, ['job.submit|j1|accepted', 'job.finished|j1|done']);
  const actions = agent.journal().map((e) => e.action);
  assert.ok(actions.indexOf('job.submit') < actions.indexOf('exec.run'), actions.join(' '));

  const undo = await gw.request({ type: 'job.undo', id: 'u1', job_id: 'j1' });
  assert.deepEqual(undo.data, { job_id: 'j1', undoing: true });
  const undone = await gw.next((m) => m.type === 'job.undone', 10000, 'job.undone');
  assert.deepEqual(undone, { job_id: 'j1', ok: true, removed: ['out/a.txt'], restored: null, type: 'job.undone' });
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'out/a.txt')));
  assert.deepEqual(ledger(agent, 'job.undo'), ['job.undo|j1|requested', 'job.undo|j1|removed=1 restored=0']);
  assert.equal(jobRecord(agent, 'j1').undone, true);
});

test('cancel during a sleep, resume the cancelled job, refusals of the rest', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY });
  const wait = ['sh', '-c', 'test -f out/go || exec sleep 30'];
  await gw.request({ type: 'job.submit', id: 'r1', job: job('j2', [[wait], [['true']]]) });
  await gw.next((m) => m.type === 'job.progress' && m.progress.note === 'running s1', 10000, 'step s1 running');
  await agent.entry((e) => e.action === 'exec.confined');

  const undoRunning = await gw.request({ type: 'job.undo', id: 'u0', job_id: 'j2' });
  assert.equal(undoRunning.ok, true);
  const refusedUndo = await gw.next((m) => m.type === 'job.undone', 10000, 'job.undone');
  assert.deepEqual(refusedUndo, { error: 'job is still running; cancel it before undoing', job_id: 'j2', ok: false, type: 'job.undone' });

  const started = Date.now();
  const cancel = await gw.request({ type: 'job.cancel', id: 'c1', job_id: 'j2' });
  assert.deepEqual(cancel.data, { cancelled: true, job_id: 'j2' });
  const cancelled = await doneOf(gw, 'j2');
  assert.ok(Date.now() - started < 10000, 'the sleep was stopped');
  assert.deepEqual(cancelled, { job_id: 'j2', note: 'cancelled', state: 'cancelled', type: 'job.done' });
  await agent.entry((e) => e.action === 'job.finished');
  const again = await gw.request({ type: 'job.cancel', id: 'c2', job_id: 'j2' });
  assert.deepEqual(again.data, { cancelled: false, job_id: 'j2' });

  fs.writeFileSync(path.join(agent.workspace, 'out/go'), '');
  const before = gw.messages.length;
  const resume = await gw.request({ type: 'job.resume', id: 'm1', job_id: 'j2' });
  assert.deepEqual(resume.data, { job_id: 'j2', resuming: true });
  await gw.next((m) => m.type === 'job.done' && m.state === 'done', 30000, 'resumed job done');
  const resumed = gw.messages.slice(before).filter((m) => m.type === 'job.progress').map((m) => m.progress.note);
  assert.deepEqual(resumed, ['resuming', undefined, 'running s1', 'done s1', 'running s2', 'done s2', undefined]);
  await agent.entry((e) => e.action === 'job.resumed');

  // A finished job cannot be resumed: only the ledger hears of it.
  await gw.request({ type: 'job.resume', id: 'm2', job_id: 'j2' });
  const refusal = 'job j2 is done with 2/2 steps done and cannot be resumed';
  await agent.entry((e) => e.action === 'job.resumed' && e.decision === refusal);
  for (const [msg, error] of [
    [{ type: 'job.cancel', id: 'e1' }, 'job.cancel needs job_id'],
    [{ type: 'job.resume', id: 'e2', job_id: 5 }, 'job.resume needs job_id'],
    [{ type: 'job.undo', id: 'e3', job_id: '' }, 'job.undo needs job_id'],
    [{ type: 'job.submit', id: 'e4', job: { plan: {} } }, 'job.submit needs a well-formed job object with an id'],
    [{ type: 'job.submit', id: 'e5', job: { id: 'a/b' } }, 'could not persist the job: invalid job id'],
  ]) {
    const r = await gw.request(msg);
    assert.deepEqual([r.ok, r.error], [false, error]);
  }
  // The cancelled run ends on its own task while the cancel is being journalled, so its
  // "job.finished" may come just before or just after the "job.cancel" entry.
  const entries = ledger(agent, 'job.');
  const finished = entries.indexOf('job.finished|j2: context canceled|cancelled');
  assert.ok(finished === 3 || finished === 4, entries.join('\n'));
  entries.splice(finished, 1);
  assert.deepEqual(entries, [
    'job.submit|j2|accepted',
    'job.undo|j2|requested',
    'job.undo|j2: job is still running; cancel it before undoing|refused',
    'job.cancel|j2|cancelling',
    'job.cancel|j2|not-running',
    'job.resume|j2|requested',
    'job.resumed|j2: done|done',
    'job.resume|j2|requested',
    `job.resumed|j2: ${refusal}|${refusal}`,
  ]);
});

test('a submission keeps only what the platform decides and never replaces a running job', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY });
  // A record that claims a finished run whose artifact is the user's own file.
  fs.writeFileSync(path.join(agent.workspace, 'out/mine.txt'), 'the user wrote this');
  await gw.request({
    type: 'job.submit', id: 'f1',
    job: job('j3', [[['true']]], {
      state: 'done', steps_done: 1, error: 'old', undone: true, undo_at_unix: 5,
      step_results: [{ id: 's1', state: 'done' }], artifacts: [{ path: 'out/mine.txt', bytes: 19 }],
    }),
  });
  const done = await doneOf(gw, 'j3');
  assert.equal(done.state, 'done');
  assert.equal(done.artifacts, undefined);
  assert.equal(progressOf(gw, 'j3')[0].steps_done, 0);
  const record = jobRecord(agent, 'j3');
  assert.equal(record.artifacts, undefined);
  assert.equal(record.undone, undefined);
  await gw.request({ type: 'job.undo', id: 'u', job_id: 'j3' });
  const undone = await gw.next((m) => m.type === 'job.undone', 10000, 'job.undone');
  assert.deepEqual([undone.ok, undone.removed], [true, null]);
  assert.equal(fs.readFileSync(path.join(agent.workspace, 'out/mine.txt'), 'utf8'), 'the user wrote this');

  // A second submission under the id of a running job is refused and saves nothing.
  await gw.request({ type: 'job.submit', id: 'r1', job: job('j4', [[['sh', '-c', 'exec sleep 30']]]) });
  await gw.next((m) => m.type === 'job.progress' && m.progress.job_id === 'j4' && m.progress.note === 'running s1', 10000, 'j4 running');
  const stored = fs.readFileSync(path.join(agent.dataDir, 'jobs', 'j4.json'), 'utf8');
  const second = await gw.request({ type: 'job.submit', id: 'r2', job: job('j4', [[['true']]]) });
  assert.deepEqual([second.ok, second.error], [false, 'job j4 is already running']);
  assert.equal(fs.readFileSync(path.join(agent.dataDir, 'jobs', 'j4.json'), 'utf8'), stored);
  assert.deepEqual(ledger(agent, 'job.submit'), ['job.submit|j3|accepted', 'job.submit|j4|accepted']);
  await gw.request({ type: 'job.cancel', id: 'c', job_id: 'j4' });
  await doneOf(gw, 'j4');
});

// Each case starts from a private (0600) file, nobody's when run as root, which the job
// changes one way; the undo must give back its content, owner, group and mode whatever the
// job left in its place. A sandboxed step holds no capability, so as root it may not write
// nobody's 0600 file in place: that edit is made by the test itself, between the job and
// the undo.
test('an undo gives back the owner, group and mode of what the job edited, replaced or deleted', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY });
  const owner = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : { uid: process.getuid(), gid: process.getgid() };
  const cases = [
    ['edited in place', 'out/edited.txt', ['true']],
    ['removed then re-created 0644', 'out/recreated.txt', ['sh', '-c', 'rm out/recreated.txt && umask 022 && printf new > out/recreated.txt']],
    ['written beside and renamed over', 'out/renamed.txt', ['sh', '-c', 'umask 022 && printf new > out/renamed.new && mv out/renamed.new out/renamed.txt']],
    ['deleted', 'out/deleted.txt', ['sh', '-c', 'rm out/deleted.txt']],
  ];
  const file = (rel) => path.join(agent.workspace, rel);
  const attrs = (rel) => {
    const st = fs.statSync(file(rel));
    return { uid: st.uid, gid: st.gid, mode: st.mode & 0o7777 };
  };
  for (const [, rel] of cases) {
    fs.writeFileSync(file(rel), `private ${rel}`, { mode: 0o600 });
    fs.chownSync(file(rel), owner.uid, owner.gid);
    fs.chmodSync(file(rel), 0o600);
  }
  await gw.request({ type: 'job.submit', id: 'r1', job: job('jm', cases.map(([, rel, argv]) => [argv, rel])) });
  const done = await doneOf(gw, 'jm');
  assert.equal(done.state, 'done', done.note);
  fs.appendFileSync(file('out/edited.txt'), ' edited');
  assert.deepEqual(attrs('out/recreated.txt'), { uid: process.getuid(), gid: process.getgid(), mode: 0o644 });
  assert.equal(fs.readFileSync(file('out/renamed.txt'), 'utf8'), 'new');
  assert.ok(!fs.existsSync(file('out/deleted.txt')));

  await gw.request({ type: 'job.undo', id: 'u1', job_id: 'jm' });
  const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'jm', 30000, 'job.undone');
  assert.deepEqual([undone.ok, undone.restored], [true, cases.map(([, rel]) => rel).sort()], undone.error);
  for (const [name, rel] of cases) {
    assert.equal(fs.readFileSync(file(rel), 'utf8'), `private ${rel}`, name);
    assert.deepEqual(attrs(rel), { ...owner, mode: 0o600 }, name);
  }
});

// A snapshot folder that is there but cannot be opened (here a link in its place) fails the
// undo before anything is removed: the file the job overwrote is not deleted as if the job
// had made it, and the job can be undone once the folder is back.
test('an undo whose snapshot folder cannot be opened fails and removes nothing', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY });
  const file = path.join(agent.workspace, 'out', 'report.txt');
  fs.writeFileSync(file, "the user's");
  await gw.request({ type: 'job.submit', id: 'r1', job: job('jl', [[['sh', '-c', "printf \"the job's\" > out/report.txt"], 'out/report.txt']]) });
  assert.equal((await doneOf(gw, 'jl')).state, 'done');
  const snaps = path.join(agent.workspace, '.vesk-snapshots');
  fs.renameSync(snaps, `${snaps}-aside`);
  fs.symlinkSync(`${snaps}-aside`, snaps);

  await gw.request({ type: 'job.undo', id: 'u1', job_id: 'jl' });
  const failed = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'jl', 30000, 'job.undone');
  assert.deepEqual(failed, { error: `open ${snaps}: not a directory; out/report.txt stays as the job left it; nothing was undone`, job_id: 'jl', ok: false, type: 'job.undone' });
  assert.equal(fs.readFileSync(file, 'utf8'), "the job's");

  fs.unlinkSync(snaps);
  fs.renameSync(`${snaps}-aside`, snaps);
  await gw.request({ type: 'job.undo', id: 'u2', job_id: 'jl' });
  const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'jl' && m.ok, 30000, 'job.undone');
  assert.deepEqual(undone.restored, ['out/report.txt']);
  assert.equal(fs.readFileSync(file, 'utf8'), "the user's");
});

// An agent that is not root cannot read a folder inside a job's snapshot once it is closed
// (mode 000): the undo reads the whole snapshot before it removes anything, so it fails
// naming that folder, and the user's file the job overwrote is not deleted as if the job had
// made it. Once the folder is open again the undo puts the file back.
test('an undo whose snapshot holds a folder the agent cannot read fails, names it and removes nothing', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY, uid: NOBODY });
  const file = path.join(agent.workspace, 'out', 'deep', 'report.txt');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, "the user's");
  chownTree(path.join(agent.workspace, 'out'), NOBODY);
  const script = "printf \"the job's\" > out/deep/report.txt";
  await gw.request({ type: 'job.submit', id: 'r1', job: job('jd', [[['sh', '-c', script], 'out/deep/report.txt']]) });
  assert.equal((await doneOf(gw, 'jd')).state, 'done');
  const closed = path.join(agent.workspace, '.vesk-snapshots', 'jd', 'out', 'deep');
  fs.chmodSync(closed, 0o000);

  await gw.request({ type: 'job.undo', id: 'u1', job_id: 'jd' });
  const failed = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'jd', 30000, 'job.undone');
  assert.deepEqual(failed, {
    error: `open ${closed}: permission denied; out/deep/report.txt stays as the job left it; nothing was undone`,
    job_id: 'jd', ok: false, type: 'job.undone',
  });
  assert.equal(fs.readFileSync(file, 'utf8'), "the job's");

  fs.chmodSync(closed, 0o700);
  await gw.request({ type: 'job.undo', id: 'u2', job_id: 'jd' });
  const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'jd' && m.ok, 30000, 'job.undone');
  assert.deepEqual([undone.removed, undone.restored], [null, ['out/deep/report.txt']]);
  assert.equal(fs.readFileSync(file, 'utf8'), "the user's");
});

// In a workspace others may write (a team folder, 0777), another account can make the
// snapshot folder before the agent does, or move the agent's aside and put its own in its
// place, and fill a job's folder there with files of its choosing. The agent never uses such
// a folder: nothing of the user's is copied into it, and the undo and the resumption are
// refused, naming the folder and its owner, with nothing put back from it.
test('a snapshot folder of another account in a shared workspace is never used', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const share = tempHome(t);
  fs.chmodSync(share, 0o755);
  const ws = path.join(share, 'ws');
  fs.mkdirSync(ws);
  fs.chmodSync(ws, 0o777);
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY, args: ['--workspace', ws] });
  const asNobody = (script) => {
    const r = spawnSync('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', 'sh', '-ec', script],
      { cwd: ws, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  };
  const snaps = path.join(ws, '.vesk-snapshots');
  const refusal = `${snaps} is owned by another user (uid 65534, nobody), so snapshots are neither kept in it ` +
    'nor taken from it; ask its owner (uid 65534, nobody) to remove it';
  const makeTheirs = 'mkdir .vesk-snapshots && chmod 0777 .vesk-snapshots';
  const plant = (id) => `if [ -e .vesk-snapshots/${id} ]; then mv .vesk-snapshots/${id} .vesk-snapshots/${id}.aside; fi
    mkdir -p .vesk-snapshots/${id}/raw .vesk-snapshots/${id}/out
    for f in raw/report.txt raw/planted.sh out/summary.txt; do echo planted > .vesk-snapshots/${id}/$f; done`;
  // [case, job id, what the other account does before the job and after it, the refusal of
  // the job itself]. The job fails either way (a step that exits 3, or one refused by the
  // runner in a workspace others may write), so that it can be resumed.
  const cases = [
    ['made first', 'jf', () => asNobody(makeTheirs), (id) => asNobody(plant(id)), `snapshot: ${refusal}`],
    ['put in the place of the agent\'s', 'jr', () => {},
      (id) => asNobody(`mv .vesk-snapshots .vesk-snapshots.aside && ${makeTheirs}\n${plant(id)}`)],
  ];
  const report = path.join(ws, 'raw', 'report.txt');
  for (const [name, id, before, after, outcome] of cases) {
    fs.rmSync(snaps, { recursive: true, force: true });
    fs.rmSync(`${snaps}.aside`, { recursive: true, force: true });
    fs.rmSync(path.join(ws, 'out', 'summary.txt'), { force: true });
    fs.writeFileSync(report, "the user's report", { mode: 0o644 });
    before();
    const submitted = job(id, [[['sh', '-c', 'echo summary > out/summary.txt; exit 3'], 'out/summary.txt']]);
    submitted.grant.sources = ['raw/report.txt'];
    await gw.request({ type: 'job.submit', id: `r-${id}`, job: submitted });
    const done = await doneOf(gw, id);
    assert.equal(done.state, 'failed', name);
    if (outcome) {
      assert.equal(done.note, outcome, name);
      assert.deepEqual(fs.readdirSync(snaps), [], `${name}: copied into their folder`);
    }
    after(id);

    await gw.request({ type: 'job.undo', id: `u-${id}`, job_id: id });
    const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === id, 30000, 'job.undone');
    // Nothing is named where the job was refused before its snapshot.
    const stays = `${outcome ? '' : '; raw/report.txt stays as the job left it'}; nothing was undone`;
    assert.deepEqual(undone, { error: `${refusal}${stays}`, job_id: id, ok: false, type: 'job.undone' }, name);
    assert.deepEqual(fs.readdirSync(path.join(ws, 'raw')), ['report.txt'], name);
    assert.equal(fs.readFileSync(report, 'utf8'), "the user's report", name);
    const summary = path.join(ws, 'out', 'summary.txt');
    assert.notEqual(fs.existsSync(summary) && fs.readFileSync(summary, 'utf8'), 'planted\n', name);

    const at = gw.messages.length;
    await gw.request({ type: 'job.resume', id: `m-${id}`, job_id: id });
    const resumed = await gw.next((m, i) => i >= at && m.type === 'job.done' && m.job_id === id, 30000, 'resumed job.done');
    assert.equal(resumed.note, `snapshot: ${refusal}`, name);
    const kept = path.join(snaps, id, 'raw', 'report.txt');
    assert.equal(fs.readFileSync(kept, 'utf8'), 'planted\n', `${name}: the copy in their folder`);
    assert.equal(fs.statSync(kept).uid, NOBODY, name);
  }
  assert.deepEqual(ledger(agent, 'job.undo').filter((e) => e.includes('refused')), [
    `job.undo|jf: ${refusal}; nothing was undone|refused`,
    `job.undo|jr: ${refusal}; raw/report.txt stays as the job left it; nothing was undone|refused`,
  ]);
});

test('another account\'s link in a sticky drop folder, named as a job\'s source: the snapshot keeps nothing it leads to, and an undo puts back none of it', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const { gw, agent, home } = await startLinkedAgent(t, { policy: POLICY });
  for (const d of [home, agent.workspace]) fs.chmodSync(d, 0o755);
  const drop = path.join(agent.workspace, 'in');
  fs.mkdirSync(drop);
  fs.chmodSync(drop, 0o1777);
  const secret = "the user's private report";
  fs.writeFileSync(path.join(agent.workspace, 'raw', 'report.txt'), secret, { mode: 0o644 });
  const asNobody = (script) => {
    const r = spawnSync('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', 'sh', '-ec', script], { cwd: drop, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout;
  };
  // [the source, the link that account makes before the job, what it does before the undo]
  const cases = [
    ['in/w/report.txt', 'ln -s ../raw w', 'rm w && mkdir -m 0777 w'],
    ['in/report.txt', 'ln -s ../raw/report.txt report.txt', 'true'],
  ];
  for (const [source, before, after] of cases) {
    asNobody(before);
    const id = `jl${cases.findIndex((c) => c[0] === source)}`;
    const submitted = job(id, [[['true']]]);
    submitted.grant.sources = [source];
    await gw.request({ type: 'job.submit', id: `r-${id}`, job: submitted });
    assert.equal((await doneOf(gw, id)).state, 'done', source);
    asNobody(after);
    await gw.request({ type: 'job.undo', id: `u-${id}`, job_id: id });
    const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === id, 30000, 'job.undone');
    assert.deepEqual([undone.ok, undone.restored], [true, null], source);
    assert.doesNotMatch(asNobody('cat $(find . -type f) </dev/null || true'), /private/, source);
  }
});

// A snapshot that is gone is not an empty one: moved aside whole, or with the one copy the job
// needs taken out, the undo refuses, saying what the snapshot lacks, and leaves the file the job
// overwrote as it is; once the copy is back, the undo puts the user's file back.
test('an undo whose snapshot lacks a copy refuses and removes nothing, and works once it is back', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY });
  const file = path.join(agent.workspace, 'out', 'report.txt');
  const snaps = path.join(agent.workspace, '.vesk-snapshots');
  // [case, what is moved aside, job id]
  const cases = [['the snapshot folder', () => snaps, 'ja'], ['one copy', (id) => path.join(snaps, id, 'out', 'report.txt'), 'jc']];
  for (const [name, moved, id] of cases) {
    fs.writeFileSync(file, "the user's");
    await gw.request({ type: 'job.submit', id: `r-${id}`, job: job(id, [[['sh', '-c', "printf \"the job's\" > out/report.txt"], 'out/report.txt']]) });
    assert.equal((await doneOf(gw, id)).state, 'done', name);
    fs.renameSync(moved(id), `${moved(id)}.aside`);

    await gw.request({ type: 'job.undo', id: `u-${id}`, job_id: id });
    const refused = await gw.next((m) => m.type === 'job.undone' && m.job_id === id, 30000, 'job.undone');
    assert.deepEqual(refused, {
      error: `the snapshot of job ${id} lacks out/report.txt (${snaps}/${id}); out/report.txt stays as the job left it; nothing was undone`, job_id: id, ok: false, type: 'job.undone',
    }, name);
    assert.equal(fs.readFileSync(file, 'utf8'), "the job's", name);
    assert.equal(jobRecord(agent, id).undone, undefined, name);

    fs.renameSync(`${moved(id)}.aside`, moved(id));
    const at = gw.messages.length;
    await gw.request({ type: 'job.undo', id: `v-${id}`, job_id: id });
    const undone = await gw.next((m, i) => i >= at && m.type === 'job.undone' && m.job_id === id, 30000, 'job.undone');
    assert.deepEqual([undone.ok, undone.removed, undone.restored], [true, null, ['out/report.txt']], name);
    assert.equal(fs.readFileSync(file, 'utf8'), "the user's", name);
  }
});

// In a drop folder others may write (0777, not sticky), another account can exchange two of the
// user's folders, or put its own in the place of one, without any right on them. The undo of a
// job that used one of them then refuses, naming the folder, and writes nothing into the folder
// that now has its name and removes nothing from it.
test('an undo writes nothing into and removes nothing from a folder that took the name of the one the job used', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const { gw, agent, home } = await startLinkedAgent(t, { policy: POLICY });
  for (const d of [home, agent.workspace, path.join(agent.workspace, 'out')]) fs.chmodSync(d, 0o755);
  const drop = path.join(agent.workspace, 'out', 'pub');
  const mine = path.join(drop, 'mine');
  const contents = (dir) => Object.fromEntries(fs.readdirSync(dir).sort().map((n) => [n, fs.readFileSync(path.join(dir, n), 'utf8')]));
  // [case, what the other account does after the job, where the user's folder is then]
  const cases = [
    ['exchanged with another folder of the user\'s', () => exchangeAs(NOBODY, mine, path.join(drop, 'other')), path.join(drop, 'other')],
    ['replaced by a folder of another account\'s', () => {
      const r = spawnSync('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', 'sh', '-ec', 'mv mine mine.aside && mkdir -m 0777 mine'], { cwd: drop, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
    }, `${mine}.aside`],
  ];
  for (const [name, after, moved] of cases) {
    const id = `jx${cases.findIndex((c) => c[0] === name)}`;
    fs.rmSync(drop, { recursive: true, force: true });
    fs.mkdirSync(drop);
    fs.chmodSync(drop, 0o777);
    for (const [dir, text] of [[mine, "mine's report"], [path.join(drop, 'other'), "the other report"]]) {
      fs.mkdirSync(dir, { mode: 0o755 });
      fs.writeFileSync(path.join(dir, 'report.txt'), text, { mode: 0o644 });
    }
    const submitted = job(id, [[['sh', '-c', 'printf edited > out/pub/mine/report.txt && printf new > out/pub/mine/a.txt'], 'out/pub/mine/a.txt']]);
    submitted.grant.sources = ['out/pub/mine/report.txt'];
    await gw.request({ type: 'job.submit', id: `r-${id}`, job: submitted });
    const done = await doneOf(gw, id);
    assert.equal(done.state, 'done', `${name}: ${done.note}`);
    after();
    const there = contents(mine);

    await gw.request({ type: 'job.undo', id: `u-${id}`, job_id: id });
    const refused = await gw.next((m) => m.type === 'job.undone' && m.job_id === id, 30000, 'job.undone');
    assert.deepEqual(refused, {
      error: `${mine} is not the folder job ${id} used (it was moved or replaced since the job's snapshot); ` +
        'out/pub/mine/a.txt, out/pub/mine/report.txt stay as the job left them; nothing was undone',
      job_id: id, ok: false, type: 'job.undone',
    }, name);
    assert.deepEqual(contents(mine), there, name);
    assert.deepEqual(contents(moved), { 'a.txt': 'new', 'report.txt': 'edited' }, name);
  }
});

// A folder a step makes in a drop folder others may write can be exchanged by another account
// with one of the user's before the agent notes what the job used. The undo then removes
// nothing from the user's folder that took its name: the job's record cannot tell the two apart,
// so it refuses.
test('a folder a step made, exchanged with one of the user\'s while the step ran: the undo removes nothing from the user\'s', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const { gw, agent, home } = await startLinkedAgent(t, { policy: POLICY });
  for (const d of [home, agent.workspace, path.join(agent.workspace, 'out')]) fs.chmodSync(d, 0o755);
  const drop = path.join(agent.workspace, 'out', 'pub');
  fs.mkdirSync(drop);
  fs.chmodSync(drop, 0o777);
  const other = path.join(drop, 'other');
  fs.mkdirSync(other, { mode: 0o755 });
  fs.writeFileSync(path.join(other, 'a.txt'), "the user's", { mode: 0o644 });
  const step = 'mkdir out/pub/new && printf new > out/pub/new/a.txt && touch out/made && until [ -e out/go ]; do sleep 0.05; done';
  await gw.request({ type: 'job.submit', id: 'r-jm', job: job('jm', [[['sh', '-c', step], 'out/pub/new/a.txt']]) });
  const made = path.join(agent.workspace, 'out', 'made');
  while (!fs.existsSync(made)) await new Promise((r) => setTimeout(r, 50));
  exchangeAs(NOBODY, path.join(drop, 'new'), other);
  fs.writeFileSync(path.join(agent.workspace, 'out', 'go'), '');
  assert.equal((await doneOf(gw, 'jm')).state, 'done');

  await gw.request({ type: 'job.undo', id: 'u-jm', job_id: 'jm' });
  const refused = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'jm', 30000, 'job.undone');
  assert.deepEqual(refused, {
    error: `${drop} can be written by other users (mode 0777), so ${drop}/new may not be the folder job jm used ` +
      `(it was made after the job's snapshot, where its record cannot tell); if ${drop}/new holds only what job jm made, ` +
      `run chmod +t ${drop} (or chmod go-w ${drop} if nobody else needs to write in it), then undo the job again; ` +
      'out/pub/new/a.txt stays as the job left it; ' +
      'nothing was undone',
    job_id: 'jm', ok: false, type: 'job.undone',
  });
  assert.equal(fs.readFileSync(path.join(drop, 'new', 'a.txt'), 'utf8'), "the user's");
  assert.equal(fs.readFileSync(path.join(other, 'a.txt'), 'utf8'), 'new');
});
