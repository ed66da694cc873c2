// An agent run as root replaces files whole (a temporary file renamed over the old one); the
// new file must stay its owner's, with the owner's group and mode, set-id bits included, and
// an undo must put a file back under its owner too; an agent that may not give files away
// still writes them, without their set-id bits (and without the group's bits where it loses
// the group). Giving files to another owner needs root, as CI has; elsewhere every test here
// skips and says why.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { consentApi, dashboardApi, startLinkedAgent } from './lib/harness.js';

const NOBODY = 65534;
const asRoot = process.getuid() === 0 ? {} : { skip: 'giving files to another owner needs root' };

// A file of `rel` in the workspace owned by nobody:nogroup with `mode`.
function nobodyFile(agent, rel, content, mode) {
  const file = path.join(agent.workspace, rel);
  fs.writeFileSync(file, content);
  fs.chownSync(file, NOBODY, NOBODY);
  fs.chmodSync(file, mode);
  return file;
}

const ownerOf = (file) => {
  const st = fs.statSync(file);
  return { uid: st.uid, gid: st.gid, mode: st.mode & 0o7777 };
};

// Runs a one-step job whose step is `sh -c script` with `output`, then undoes it; returns
// the job.undone message. `between` runs after the job is done, before the undo.
async function runAndUndo(gw, id, script, output, between = () => {}) {
  const job = {
    id,
    plan: { steps: [{ id: 's1', capability: 'exec.sandboxed', argv: ['sh', '-c', script], output }] },
    grant: { capabilities: ['exec.sandboxed'], output_dir: 'out', max_runtime_sec: 60 },
    created_at_unix: Math.floor(Date.now() / 1000),
  };
  assert.equal((await gw.request({ type: 'job.submit', id: `s-${id}`, job })).ok, true);
  const done = await gw.next((m) => m.type === 'job.done' && m.job_id === id, 30000, 'job.done');
  assert.equal(done.state, 'done', done.note);
  between();
  await gw.request({ type: 'job.undo', id: `u-${id}`, job_id: id });
  return gw.next((m) => m.type === 'job.undone' && m.job_id === id, 30000, 'job.undone');
}

test('writes from the dashboard and the platform keep the owner, group and set-id bits', asRoot, async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const api = await dashboardApi(agent).ready();
  for (const [rel, mode] of [['out/private.txt', 0o600], ['out/tool', 0o4755]]) {
    const file = nobodyFile(agent, rel, 'old', mode);
    const ino = fs.statSync(file).ino;
    const r = await api.post('/api/workspace/write', { path: rel, content: `new ${rel}` });
    assert.deepEqual(r.body, { path: rel, status: 'ok' });
    assert.notEqual(fs.statSync(file).ino, ino, 'replaced whole');
    assert.deepEqual(ownerOf(file), { uid: NOBODY, gid: NOBODY, mode }, rel);
    assert.equal(fs.readFileSync(file, 'utf8'), `new ${rel}`);
  }

  const file = nobodyFile(agent, 'out/platform.txt', 'old', 0o4750);
  const consent = await consentApi(agent);
  const write = gw.request({ type: 'fs_write', id: 'w1', path: 'out/platform.txt', content: 'from the platform', timeout_ms: 30000 }, 30000);
  await consent.decide((q) => q.path === 'out/platform.txt', true);
  assert.equal((await write).ok, true);
  assert.deepEqual(ownerOf(file), { uid: NOBODY, gid: NOBODY, mode: 0o4750 });
  assert.equal(fs.readFileSync(file, 'utf8'), 'from the platform');
});

// An agent that may not give files away (here root without CAP_CHOWN) still writes: the
// new file is its own, a set-id bit goes with the owner it was set under, and the group's
// bits with the group, so the agent's own group gains no access to nobody's file.
test('an agent that may not chown still writes, without the set-id bits or the group bits', asRoot, async (t) => {
  const { agent } = await startLinkedAgent(t, { wrap: ['setpriv', '--inh-caps=-chown', '--bounding-set=-chown', '--'] });
  const api = await dashboardApi(agent).ready();
  for (const [rel, mode, left] of [['out/private.txt', 0o600, 0o600], ['out/shared.txt', 0o664, 0o604], ['out/tool', 0o4755, 0o705]]) {
    const file = nobodyFile(agent, rel, 'old', mode);
    const r = await api.post('/api/workspace/write', { path: rel, content: `new ${rel}` });
    assert.deepEqual(r.body, { path: rel, status: 'ok' });
    assert.deepEqual(ownerOf(file), { uid: 0, gid: 0, mode: left }, rel);
    assert.equal(fs.readFileSync(file, 'utf8'), `new ${rel}`);
  }
});

test('an undo puts a file back under its owner', asRoot, async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ program: 'sh', max_runtime_sec: 60 }] });
  // Writable by everyone, so that the step changes it in place whatever the sandbox leaves
  // of root's privileges.
  const file = nobodyFile(agent, 'out/shared.txt', 'the original', 0o666);
  const undone = await runAndUndo(gw, 'own', 'printf changed > out/shared.txt', 'out/shared.txt', () => {
    assert.equal(fs.readFileSync(file, 'utf8'), 'changed');
  });
  assert.deepEqual([undone.ok, undone.restored], [true, ['out/shared.txt']], undone.error);
  assert.equal(fs.readFileSync(file, 'utf8'), 'the original');
  assert.deepEqual(ownerOf(file), { uid: NOBODY, gid: NOBODY, mode: 0o666 });
});

// A shared workspace where another account holds .vesk-snapshots: no confined run binds it
// while it is theirs (they could swap it as the run starts), but one that took it after a
// job's step can put its own copies there (here a set-user-ID program of its own, with the
// record that copies carry their owners). The undo, run as root, must not create that
// account's set-user-ID file: it takes nothing from that folder and is refused, naming it
// and its owner.
test('an undo gives no owner or set-id bits from copies another account could have put', asRoot, async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ program: 'sh', max_runtime_sec: 60 }] });
  const snaps = path.join(agent.workspace, '.vesk-snapshots');
  nobodyFile(agent, 'out/tool', 'the original', 0o755);
  // What the folder's owner may do after the snapshot: move the agent's job folder aside
  // and put its own.
  const undone = await runAndUndo(gw, 'plant', 'rm out/tool', 'out/tool', () => {
    assert.ok(fs.existsSync(path.join(snaps, 'plant.kept')));
    fs.chownSync(snaps, NOBODY, NOBODY);
    fs.chmodSync(snaps, 0o777);
    fs.renameSync(path.join(snaps, 'plant'), path.join(snaps, 'aside'));
    fs.mkdirSync(path.join(snaps, 'plant', 'out'), { recursive: true });
    for (const d of ['plant', 'plant/out']) fs.chownSync(path.join(snaps, d), NOBODY, NOBODY);
    const copy = path.join(snaps, 'plant', 'out', 'tool');
    fs.writeFileSync(copy, '#!/bin/sh\nid\n');
    fs.chownSync(copy, NOBODY, NOBODY);
    fs.chmodSync(copy, 0o4755);
  });
  assert.equal(undone.ok, false);
  assert.ok(undone.error.startsWith(`${snaps} is owned by another user (uid 65534, nobody), so snapshots are neither kept in it nor taken from it; `), undone.error);
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'out', 'tool')), 'put back from their folder');
});
