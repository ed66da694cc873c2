// Undos of ordinary jobs in the user's own private workspace, where nobody else can touch
// anything: the user's links, a step that rebuilds its folder, a job over many folders at a usual
// open-file limit, and records the agent wrote before. After each undo every file is as it was
// before the job (content, mode, a link still a link), or the undo refused and nothing changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fillDisk, smallDisk } from './lib/disk.js';
import { cannotSwitchToNobody, chownTree, jobRecord, startLinkedAgent } from './lib/harness.js';

const NOBODY = 65534;
const POLICY = [{ program: 'sh', max_runtime_sec: 120 }];

function job(id, script, { outputs = [], sources = [] } = {}) {
  const steps = [{ id: 's1', capability: 'exec.sandboxed', argv: ['sh', '-c', script] }];
  outputs.forEach((output, i) => steps.push({ id: `o${i}`, capability: 'exec.sandboxed', argv: ['sh', '-c', 'true'], output }));
  return {
    id,
    plan: { steps },
    grant: { capabilities: ['exec.sandboxed'], output_dir: 'out', sources, max_runtime_sec: 120 },
    created_at_unix: Math.floor(Date.now() / 1000),
  };
}

// Every entry below `dir` (the snapshot folder left out): its kind, mode, and content or target
// (and a file's count of links).
function tree(dir) {
  const out = {};
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(dir, rel)).sort()) {
      const r = rel ? `${rel}/${name}` : name;
      if (r === '.vesk-snapshots') continue;
      const st = fs.lstatSync(path.join(dir, r));
      const mode = (st.mode & 0o7777).toString(8);
      if (st.isSymbolicLink()) out[r] = `link -> ${fs.readlinkSync(path.join(dir, r))}`;
      else if (st.isDirectory()) {
        out[r] = `folder ${mode}`;
        walk(r);
      } else out[r] = `file ${mode} ${st.nlink} ${fs.readFileSync(path.join(dir, r), 'latin1')}`;
    }
  };
  walk('');
  return out;
}

const mkdir = (p, mode = 0o755) => {
  fs.mkdirSync(p, { recursive: true });
  fs.chmodSync(p, mode);
};
const write = (p, text) => {
  mkdir(path.dirname(p));
  fs.writeFileSync(p, text, { mode: 0o644 });
};

// Each case: the files before the job (made in the workspace `ws`), and the job.
const CASES = [
  ['the user\'s link as an output', (ws) => {
    write(`${ws}/out/c1/report-v3.txt`, 'V3');
    fs.symlinkSync('report-v3.txt', `${ws}/out/c1/current.txt`);
    return job('c1', 'printf job > out/c1/current.txt', { outputs: ['out/c1/current.txt'] });
  }],
  ['the user\'s link as an output, to a file the job makes', (ws) => {
    mkdir(`${ws}/out/c11`);
    fs.symlinkSync('report-v4.txt', `${ws}/out/c11/current.txt`);
    return job('c11', 'printf job > out/c11/current.txt', { outputs: ['out/c11/current.txt'] });
  }],
  ['a folder link of the user\'s on the way to a source', (ws) => {
    write(`${ws}/out/c2/proj/a.txt`, 'A');
    fs.symlinkSync('out/c2/proj', `${ws}/c2cur`);
    return job('c2', 'printf job > c2cur/a.txt && printf new > out/c2/proj/n.txt',
      { sources: ['c2cur/a.txt'], outputs: ['out/c2/proj/n.txt'] });
  }],
  ['an output written through a folder link of the user\'s', (ws) => {
    mkdir(`${ws}/out/c3/2024`);
    fs.symlinkSync('2024', `${ws}/out/c3/cur`);
    return job('c3', 'printf new > out/c3/cur/n.txt', { outputs: ['out/c3/cur/n.txt'] });
  }],
  ['a step that builds beside and moves over its folder', (ws) => {
    write(`${ws}/out/c4/frames/a.png`, 'A');
    return job('c4', 'cd out/c4 && mkdir -m 755 frames.new && printf new > frames.new/a.png && printf b > frames.new/b.png ' +
      '&& rm -rf frames && mv frames.new frames', { sources: ['out/c4/frames'], outputs: ['out/c4/frames/a.png', 'out/c4/frames/b.png'] });
  }],
  ['a step that removes and remakes its folder', (ws) => {
    write(`${ws}/out/c5/frames/a.png`, 'A');
    return job('c5', 'cd out/c5 && rm -rf frames && mkdir -m 755 frames && printf new > frames/a.png && printf b > frames/b.png',
      { sources: ['out/c5/frames'], outputs: ['out/c5/frames/a.png', 'out/c5/frames/b.png'] });
  }],
  ['a step that removes a folder the undo makes again', (ws) => {
    write(`${ws}/out/c6/keep/a.txt`, 'A');
    fs.chmodSync(`${ws}/out/c6/keep`, 0o750);
    return job('c6', 'rm -rf out/c6/keep', { sources: ['out/c6/keep'] });
  }],
  ['a source with a hard link the step leaves, beside one it rewrites', (ws) => {
    write(`${ws}/out/c8/a.txt`, 'A');
    fs.linkSync(`${ws}/out/c8/a.txt`, `${ws}/out/c8/a-too.txt`);
    write(`${ws}/out/c8/b.txt`, 'B');
    return job('c8', 'printf x > out/c8/b.txt', { sources: ['out/c8/a.txt', 'out/c8/b.txt'] });
  }],
  ['a source the step renames', (ws) => {
    write(`${ws}/out/c9/a.txt`, 'A');
    return job('c9', 'mv out/c9/a.txt out/c9/b.txt && printf x >> out/c9/b.txt', { sources: ['out/c9/a.txt'], outputs: ['out/c9/b.txt'] });
  }],
  ['the user\'s links as sources, to a file and to a folder', (ws) => {
    write(`${ws}/out/c10/report.txt`, 'R');
    fs.symlinkSync('report.txt', `${ws}/out/c10/cur.txt`);
    write(`${ws}/out/c10/proj/a.txt`, 'A');
    fs.symlinkSync('proj', `${ws}/out/c10/p`);
    return job('c10', 'printf job > out/c10/cur.txt && printf job > out/c10/p/a.txt && printf new > out/c10/p/n.txt',
      { sources: ['out/c10/cur.txt', 'out/c10/p'], outputs: ['out/c10/p/n.txt'] });
  }],
  ['1,500 folders at a limit of 1,024 open files', (ws) => {
    for (let i = 0; i < 1500; ++i) write(`${ws}/out/c7/wide/d${String(i).padStart(4, '0')}/f.txt`, `f${i}`);
    return job('c7', 'for f in out/c7/wide/*/f.txt; do printf x > "$f"; done', { sources: ['out/c7/wide'] });
  }],
];

for (const { who, uid } of [{ who: 'root' }, { who: 'an ordinary account', uid: NOBODY }]) {
  test(`ordinary jobs in a private workspace, run as ${who}, are each undone whole`, async (t) => {
    if (uid !== undefined && cannotSwitchToNobody()) return t.skip(cannotSwitchToNobody());
    const { gw, agent } = await startLinkedAgent(t, { policy: POLICY, uid, wrap: ['prlimit', '--nofile=1024:1024'] });
    const ws = agent.workspace;
    const failed = [];
    for (const [name, setup] of CASES) {
      const spec = setup(ws);
      if (uid !== undefined) chownTree(ws, uid);
      // What this case made (each keeps to its own names), as it stands.
      const mine = () => Object.fromEntries(Object.entries(tree(ws)).filter(([k]) => k.startsWith(`out/${spec.id}`) || k.startsWith(spec.id)));
      const before = mine();
      await gw.request({ type: 'job.submit', id: `r-${spec.id}`, job: spec });
      const done = await gw.next((m) => m.type === 'job.done' && m.job_id === spec.id, 60000, `job.done ${spec.id}`);
      assert.equal(done.state, 'done', `${name}: ${done.note}`);
      assert.notDeepEqual(mine(), before, `${name}: the job changed nothing`);

      await gw.request({ type: 'job.undo', id: `u-${spec.id}`, job_id: spec.id });
      const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === spec.id, 60000, `job.undone ${spec.id}`);
      const after = mine();
      const changed = Object.keys({ ...before, ...after }).filter((k) => before[k] !== after[k]);
      if (!undone.ok || changed.length > 0 || (spec.id === 'c6' && String(undone.made_again) !== 'out/c6/keep')) {
        failed.push(`${name}: ${undone.error ?? ''} ${changed.slice(0, 3).map((k) => `${k}: ${before[k]} / ${after[k]}`).join('; ')}`);
      }
    }
    assert.deepEqual(failed, []);
  });
}

// The user's link at an output's name, leading to no file until the job wrote through it, and
// pointed elsewhere by the user since: the undo removes neither the link nor anything else.
test('an output that is the user\'s link, pointed elsewhere since the job, is not removed', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY });
  const ws = agent.workspace;
  mkdir(`${ws}/out/r`);
  fs.symlinkSync('report-v4.txt', `${ws}/out/r/current.txt`);
  await gw.request({ type: 'job.submit', id: 'r-l1', job: job('l1', 'printf job > out/r/current.txt', { outputs: ['out/r/current.txt'] }) });
  assert.equal((await gw.next((m) => m.type === 'job.done' && m.job_id === 'l1', 30000, 'job.done l1')).state, 'done');
  write(`${ws}/out/r/report-v5.txt`, 'V5');
  fs.unlinkSync(`${ws}/out/r/current.txt`);
  fs.symlinkSync('report-v5.txt', `${ws}/out/r/current.txt`);
  const before = tree(ws);
  await gw.request({ type: 'job.undo', id: 'u-l1', job_id: 'l1' });
  const refused = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'l1', 30000, 'job.undone l1');
  assert.deepEqual(refused, {
    error: `${ws}/out/r/current.txt is a link that led to report-v4.txt at job l1's snapshot and leads ` +
      'elsewhere now, so out/r/current.txt is not removed; out/r/current.txt stays as the job left it; nothing was undone',
    job_id: 'l1', ok: false, type: 'job.undone',
  });
  assert.deepEqual(tree(ws), before);
});

// A step that rebuilds its folder, cut off by kill -9 while it runs: the resumption runs it again
// and the undo puts the folder's files back.
test('a step that rebuilds its folder, resumed after kill -9, is undone', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY });
  const ws = agent.workspace;
  write(`${ws}/out/k/frames/a.png`, 'A');
  const before = tree(ws);
  const spec = job('k1', 'cd out/k && rm -rf frames && mkdir -m 755 frames && printf new > frames/a.png && ' +
    '{ test -f ../go || exec sleep 60; }', { sources: ['out/k/frames'], outputs: ['out/k/frames/a.png'] });
  await gw.request({ type: 'job.submit', id: 'r-k1', job: spec });
  await gw.next((m) => m.type === 'job.progress' && m.progress.note === 'running s1', 10000, 'step s1 running');
  await agent.entry((e) => e.action === 'exec.confined');
  while (!fs.existsSync(`${ws}/out/k/frames/a.png`) || fs.readFileSync(`${ws}/out/k/frames/a.png`, 'utf8') !== 'new') {
    await new Promise((r) => setTimeout(r, 50));
  }
  const sockets = gw.sockets.length;
  agent.proc.kill('SIGKILL');
  await agent.exited;
  agent.start();
  await new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (gw.sockets.length > sockets && gw.socket.readyState === 1) resolve();
      else if (Date.now() - started > 15000) reject(new Error('no new connection'));
      else setTimeout(poll, 50);
    };
    poll();
  });
  fs.writeFileSync(`${ws}/out/go`, '');
  const resume = await gw.request({ type: 'job.resume', id: 'm-k1', job_id: 'k1' });
  assert.equal(resume.ok, true, resume.error);
  const done = await gw.next((m) => m.type === 'job.done' && m.job_id === 'k1' && m.state === 'done', 30000, 'resumed k1');
  assert.equal(done.state, 'done', done.note);
  fs.unlinkSync(`${ws}/out/go`);

  await gw.request({ type: 'job.undo', id: 'u-k1', job_id: 'k1' });
  const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'k1', 30000, 'job.undone k1');
  assert.equal(undone.ok, true, undone.error);
  assert.deepEqual(tree(ws), before);
});

// An undo cut short by a full disk names what it undid and what not; freed, a second undo finishes
// the work and every file is as it was before the job.
test('an undo cut short by a full disk is finished by a second undo', async (t) => {
  let stop = () => {};
  const ws = smallDisk(t, '1m', () => stop());
  if (!ws) return;
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY, args: ['--workspace', ws] });
  stop = () => agent.stop('SIGKILL');
  write(`${ws}/out/a.txt`, 'A');
  write(`${ws}/out/b.txt`, 'B');
  const before = tree(ws);
  await gw.request({ type: 'job.submit', id: 'r-f1', job: job('f1', 'rm out/a.txt out/b.txt && printf n > out/new.txt', { sources: ['out/a.txt', 'out/b.txt'], outputs: ['out/new.txt'] }) });
  assert.equal((await gw.next((m) => m.type === 'job.done' && m.job_id === 'f1', 30000, 'job.done f1')).state, 'done');
  // Removing out/new.txt frees room for one file put back, not two.
  fillDisk(`${ws}/.vesk-snapshots/filler`);
  await gw.request({ type: 'job.undo', id: 'u-f1', job_id: 'f1' });
  const cut = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'f1', 30000, 'job.undone f1');
  assert.equal(cut.ok, false);
  assert.match(cut.error, /^the undo of job f1 is not finished: out\/b\.txt was not undone \(.*no space left on device\); undone so far: out\/new\.txt, out\/a\.txt; undo the job again to finish$/);
  fs.unlinkSync(`${ws}/.vesk-snapshots/filler`);
  const at = gw.messages.length;
  await gw.request({ type: 'job.undo', id: 'u-f1b', job_id: 'f1' });
  const undone = await gw.next((m, i) => i >= at && m.type === 'job.undone' && m.job_id === 'f1', 30000, 'second job.undone f1');
  assert.equal(undone.ok, true, undone.error);
  assert.deepEqual(tree(ws), before);
});

// An agent whose workspace holds its home, and so its data directory, with a file of the user's
// in that home.
async function agentWithItsHomeInTheWorkspace(t) {
  const ws = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-e2e-'));
  const home = path.join(ws, 'home');
  fs.mkdirSync(home, { mode: 0o700 });
  t.after(() => fs.rmSync(ws, { recursive: true, force: true }));
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY, home, args: ['--workspace', ws] });
  write(`${home}/notes.txt`, 'mine');
  return { ws, home, gw, agent };
}

// A workspace that holds the home, and so the data directory: a job's source named through the
// user's link to the workspace copies none of the agent's own files.
test('a source through the user\'s link to a folder holding the data directory copies nothing of it', async (t) => {
  const { ws, home, gw, agent } = await agentWithItsHomeInTheWorkspace(t);
  fs.symlinkSync('.', `${ws}/l`);
  await gw.request({ type: 'job.submit', id: 'r-h1', job: job('h1', 'true', { sources: ['l/home'] }) });
  assert.equal((await gw.next((m) => m.type === 'job.done' && m.job_id === 'h1', 30000, 'job.done h1')).state, 'done');
  const kept = fs.readdirSync(path.join(ws, '.vesk-snapshots/h1'), { recursive: true }).sort();
  assert.ok(kept.includes('l/home/notes.txt'), kept.join(' '));
  assert.deepEqual(kept.filter((k) => k.includes('.orvelvesk')), []);
  assert.ok(fs.existsSync(agent.dataDir));
});

// The same workspace, each route to the data directory in turn: a link whose target climbs with
// "..", ".." in the source's own name, and the data directory renamed while the agent runs, named
// itself or as a folder that holds it, directly and through the user's link. Only the user's files
// are copied: no device key, config, ledger or job record. (Once the data directory is moved, its
// policy is not found and the steps are refused; the snapshot is taken before.)
test('the data directory enters no snapshot by ".." or by a new name', async (t) => {
  const { ws, home, gw, agent } = await agentWithItsHomeInTheWorkspace(t);
  mkdir(`${ws}/d`);
  fs.symlinkSync('..', `${ws}/d/up`);
  fs.symlinkSync('../home', `${ws}/d/h`);
  fs.symlinkSync('.', `${ws}/l`);
  const moved = () => fs.renameSync(agent.dataDir, `${home}/moved`);
  const deeper = () => {
    mkdir(`${ws}/docs`);
    fs.renameSync(`${home}/moved`, `${ws}/docs/dd`);
  };
  // [source, what is done first, the user's files copied]
  const cases = [
    ['d/up/home', null, ['d/up/home/notes.txt']],
    ['d/h', null, ['d/h/notes.txt']],
    ['d/../home', null, ['home/notes.txt']],
    ['home/moved', moved, []],
    ['l/home', null, ['l/home/notes.txt']],
    ['d/h/moved', null, []],
    ['docs', deeper, []],
    ['d/up/docs/dd', null, []],
  ];
  const found = [];
  for (const [i, [source, first, mine]] of cases.entries()) {
    if (first) first();
    const id = `o${i}`;
    await gw.request({ type: 'job.submit', id: `r-${id}`, job: job(id, 'true', { sources: [source] }) });
    const done = await gw.next((m) => m.type === 'job.done' && m.job_id === id, 30000, `job.done ${id}`);
    const dir = path.join(ws, '.vesk-snapshots', id);
    const kept = fs.existsSync(dir)
      ? fs.readdirSync(dir, { recursive: true }).filter((k) => !fs.statSync(path.join(dir, k)).isDirectory()).sort() : [];
    if (JSON.stringify(kept) !== JSON.stringify(mine)) found.push(`${source}: ${done.note ?? ''} ${kept.join(' ')}`);
  }
  assert.deepEqual(found, []);
});

// Records: one whose snapshot member lost its list of copies removes nothing; one written by the
// versions before, of a job that copied nothing, is undone.
test('a damaged snapshot member removes nothing, and an older record of a job that copied nothing is undone', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY });
  const ws = agent.workspace;
  const record = (id) => path.join(agent.dataDir, 'jobs', `${id}.json`);
  const edit = (id, change) => {
    const r = jobRecord(agent, id);
    change(r);
    fs.writeFileSync(record(id), JSON.stringify(r, null, 2));
  };
  write(`${ws}/out/report.txt`, "the user's");
  await gw.request({ type: 'job.submit', id: 'r-d1', job: job('d1', 'printf "the job\'s" > out/report.txt && printf new > out/new.txt', { outputs: ['out/report.txt', 'out/new.txt'] }) });
  assert.equal((await gw.next((m) => m.type === 'job.done' && m.job_id === 'd1', 30000, 'job.done d1')).state, 'done');
  edit('d1', (r) => delete r.snapshot.copies);
  const before = tree(ws);
  await gw.request({ type: 'job.undo', id: 'u-d1', job_id: 'd1' });
  const refused = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'd1', 30000, 'job.undone d1');
  assert.deepEqual(refused, {
    error: `the record of job d1 does not say what its snapshot holds (${ws}/.vesk-snapshots/d1); ` +
      'out/new.txt, out/report.txt stay as the job left them; check by hand; nothing was undone',
    job_id: 'd1', ok: false, type: 'job.undone',
  });
  assert.deepEqual(tree(ws), before);

  await gw.request({ type: 'job.submit', id: 'r-p1', job: job('p1', 'printf new > out/p.txt', { outputs: ['out/p.txt'] }) });
  assert.equal((await gw.next((m) => m.type === 'job.done' && m.job_id === 'p1', 30000, 'job.done p1')).state, 'done');
  edit('p1', (r) => delete r.snapshot);
  await gw.request({ type: 'job.undo', id: 'u-p1', job_id: 'p1' });
  const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'p1', 30000, 'job.undone p1');
  assert.deepEqual(undone, { job_id: 'p1', ok: true, removed: ['out/p.txt'], restored: null, type: 'job.undone' });
  assert.ok(!fs.existsSync(`${ws}/out/p.txt`));
});

// A drop folder of root's that others may write but not list (1733), in the workspace of an
// ordinary account: the undo judges who may write it without reading it.
test('an undo below a drop folder that cannot be listed works', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const { gw, agent } = await startLinkedAgent(t, { policy: POLICY, uid: NOBODY });
  const ws = agent.workspace;
  write(`${ws}/out/drop/mine/a.txt`, 'A');
  chownTree(`${ws}/out`, NOBODY);
  fs.chownSync(`${ws}/out/drop`, 0, 0);
  fs.chmodSync(`${ws}/out/drop`, 0o1733);
  await gw.request({
    type: 'job.submit', id: 'r-dr',
    job: job('dr', 'printf job > out/drop/mine/a.txt && mkdir out/drop/new && printf new > out/drop/new/n.txt',
      { sources: ['out/drop/mine/a.txt'], outputs: ['out/drop/new/n.txt'] }),
  });
  assert.equal((await gw.next((m) => m.type === 'job.done' && m.job_id === 'dr', 30000, 'job.done dr')).state, 'done');
  await gw.request({ type: 'job.undo', id: 'u-dr', job_id: 'dr' });
  const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'dr', 30000, 'job.undone dr');
  assert.deepEqual(undone, { job_id: 'dr', ok: true, removed: ['out/drop/new/n.txt'], restored: ['out/drop/mine/a.txt'], type: 'job.undone' });
  assert.equal(fs.readFileSync(`${ws}/out/drop/mine/a.txt`, 'utf8'), 'A');
  assert.deepEqual(fs.readdirSync(`${ws}/out/drop/new`), []);
});
