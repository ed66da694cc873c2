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
  const job = {
    id: 'own',
    plan: { steps: [{ id: 's1', capability: 'exec.sandboxed', argv: ['sh', '-c', 'printf changed > out/shared.txt'], output: 'out/shared.txt' }] },
    grant: { capabilities: ['exec.sandboxed'], output_dir: 'out', max_runtime_sec: 60 },
    created_at_unix: Math.floor(Date.now() / 1000),
  };
  assert.equal((await gw.request({ type: 'job.submit', id: 's1', job })).ok, true);
  const done = await gw.next((m) => m.type === 'job.done' && m.job_id === 'own', 30000, 'job.done');
  assert.equal(done.state, 'done', done.note);
  assert.equal(fs.readFileSync(file, 'utf8'), 'changed');

  await gw.request({ type: 'job.undo', id: 'u1', job_id: 'own' });
  const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'own', 30000, 'job.undone');
  assert.deepEqual([undone.ok, undone.restored], [true, ['out/shared.txt']], undone.error);
  assert.equal(fs.readFileSync(file, 'utf8'), 'the original');
  assert.deepEqual(ownerOf(file), { uid: NOBODY, gid: NOBODY, mode: 0o666 });
});
