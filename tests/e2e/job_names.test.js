// File names that are not UTF-8 (a Latin-1 "café.txt" from an old archive or a camera) in a
// job's source folder, against the real agent: the job's record keeps them whole, so its undo puts
// back every file it changed; and a record of an earlier version, which kept such a name with
// U+FFFD in place of each byte that is not UTF-8, is still undone where its snapshot holds one
// copy the name may be, and refused, naming the copies, where it holds more.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { cannotSwitchToNobody, startLinkedAgent } from './lib/harness.js';

const NOBODY = 65534;
const POLICY = [{ program: 'sh', max_runtime_sec: 60 }];
const REWRITE = ['sh', '-c', 'for f in src/*; do printf "the job\'s" > "$f"; done'];

// The accounts the agent runs as: this process's own, and an ordinary one where this machine can.
const ACCOUNTS = [['own account', undefined], ...(cannotSwitchToNobody() ? [] : [['an ordinary account', NOBODY]])];

// A path of the workspace from its parts, each a text (UTF-8) or a Buffer (any bytes).
const bytesPath = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : p)));
// Gives `dir` and everything below it to `uid`, whatever bytes the names hold.
function chownBytes(dir, uid) {
  fs.chownSync(dir, uid, uid);
  for (const e of fs.readdirSync(dir, { encoding: 'buffer', withFileTypes: true })) {
    const at = bytesPath(dir, '/', e.name);
    if (e.isDirectory()) chownBytes(at, uid);
    else fs.lchownSync(at, uid, uid);
  }
}

const CAFE = Buffer.from('caf\xe9.txt', 'latin1');
const NAIVE = 'na\u00efve.txt';

function rewriteJob(id) {
  return {
    id,
    plan: { steps: [{ id: 's1', capability: 'exec.sandboxed', argv: REWRITE }] },
    grant: { capabilities: ['exec.sandboxed'], sources: ['src'], output_dir: 'src', max_runtime_sec: 120 },
    created_at_unix: Math.floor(Date.now() / 1000),
  };
}

// The source folder src/ of the workspace, holding the Latin-1 name and a UTF-8 one beside it.
function putSources(agent, uid, content) {
  const src = path.join(agent.workspace, 'src');
  fs.mkdirSync(src, { recursive: true });
  for (const name of [CAFE, NAIVE]) fs.writeFileSync(bytesPath(src, '/', name), content);
  if (uid !== undefined) chownBytes(src, uid);
}

const contents = (agent) =>
  [CAFE, NAIVE].map((name) => fs.readFileSync(bytesPath(agent.workspace, '/src/', name), 'utf8'));

const undoneOf = (gw, id, at) => gw.next((m, i) => i >= at && m.type === 'job.undone' && m.job_id === id, 30000, `job.undone ${id}`);

test('a job that rewrote files whose names are not UTF-8 is undone, each file back as it was', async (t) => {
  for (const [account, uid] of ACCOUNTS) {
    const { gw, agent } = await startLinkedAgent(t, { policy: POLICY, uid });
    putSources(agent, uid, "the user's");
    await gw.request({ type: 'job.submit', id: 'r1', job: rewriteJob('jn') });
    const done = await gw.next((m) => m.type === 'job.done' && m.job_id === 'jn', 30000, 'job.done');
    assert.equal(done.state, 'done', `${account}: ${done.note}`);
    assert.deepEqual(contents(agent), ["the job's", "the job's"], account);

    await gw.request({ type: 'job.undo', id: 'u1', job_id: 'jn' });
    const undone = await undoneOf(gw, 'jn', 0);
    // The platform reads names as JSON text: U+FFFD for each byte that is not UTF-8.
    assert.deepEqual([undone.ok, undone.restored], [true, ['src/caf\ufffd.txt', `src/${NAIVE}`]], `${account}: ${undone.error}`);
    assert.deepEqual(contents(agent), ["the user's", "the user's"], account);
  }
});

// The record an earlier version wrote of the job above, by hand: its copies and the folders it
// used, with U+FFFD in place of the Latin-1 byte, and the copies in its snapshot folder.
function writeEarlierRecord(agent, uid, id) {
  const ws = agent.workspace;
  const snap = path.join(ws, '.vesk-snapshots', id);
  fs.mkdirSync(path.join(snap, 'src'), { recursive: true, mode: 0o700 });
  for (const name of [CAFE, NAIVE]) fs.writeFileSync(bytesPath(snap, '/src/', name), "the user's", { mode: 0o600 });
  fs.writeFileSync(path.join(ws, '.vesk-snapshots', `${id}.kept`), '', { mode: 0o600 });
  const owner = uid ?? process.getuid();
  const folder = (rel) => {
    const st = fs.statSync(path.join(ws, rel), { bigint: true });
    return { path: rel, dev: BigInt.asIntN(64, st.dev), ino: BigInt.asIntN(64, st.ino) };
  };
  const record = {
    ...rewriteJob(id),
    state: 'done',
    steps_done: 1,
    step_results: [{ id: 's1', state: 'done' }],
    snapshot: {
      copies: [{ path: 'src/caf\ufffd.txt', uid: owner }, { path: `src/${NAIVE}`, uid: owner }],
      folders: [folder(''), folder('src')],
    },
    updated_at_unix: Math.floor(Date.now() / 1000),
  };
  const text = JSON.stringify(record, (k, v) => (typeof v === 'bigint' ? `@${v}@` : v), 2)
    .replace(/"@(-?\d+)@"/g, '$1')
    .replace(/\ufffd/g, '\\ufffd');
  fs.writeFileSync(path.join(agent.dataDir, 'jobs', `${id}.json`), text, { mode: 0o600 });
  if (uid !== undefined) {
    chownBytes(path.join(ws, '.vesk-snapshots'), uid);
    fs.chownSync(path.join(agent.dataDir, 'jobs', `${id}.json`), uid, uid);
  }
  return snap;
}

test("an earlier version's record of a name that is not UTF-8 is undone where its snapshot holds one copy it may be, and refused where it holds more", async (t) => {
  for (const [account, uid] of ACCOUNTS) {
    const { gw, agent } = await startLinkedAgent(t, { policy: POLICY, uid });
    // [case, a file of the snapshot beside the copy (or none), the error expected (or none)]
    const cases = [
      ['one copy', null, null],
      ['two copies', Buffer.from('caf\xe8.txt', 'latin1'), (snap) =>
        `the snapshot of job old2 holds 2 copies that its record's src/caf\ufffd.txt may name (the record, written by an earlier version, has U+FFFD in place of each byte of a name that is not UTF-8): ${snap}/src/caf\\xe8.txt, ${snap}/src/caf\\xe9.txt; src/caf\ufffd.txt, src/na\u00efve.txt stay as the job left them; nothing was undone`],
    ];
    for (const [name, beside, refusal] of cases) {
      const id = refusal ? 'old2' : 'old1';
      const what = `${account}, ${name}`;
      putSources(agent, uid, "the job's");
      const snap = writeEarlierRecord(agent, uid, id);
      if (beside) {
        fs.writeFileSync(bytesPath(snap, '/src/', beside), 'another', { mode: 0o600 });
        if (uid !== undefined) fs.chownSync(bytesPath(snap, '/src/', beside), uid, uid);
      }
      const at = gw.messages.length;
      await gw.request({ type: 'job.undo', id: `u-${id}`, job_id: id });
      const undone = await undoneOf(gw, id, at);
      if (refusal) {
        assert.deepEqual(undone, { error: refusal(snap), job_id: id, ok: false, type: 'job.undone' }, what);
        assert.deepEqual(contents(agent), ["the job's", "the job's"], what);
        // Once the other file is gone, the copy is the one the record names.
        fs.unlinkSync(bytesPath(snap, '/src/', beside));
        const later = gw.messages.length;
        await gw.request({ type: 'job.undo', id: `v-${id}`, job_id: id });
        const again = await undoneOf(gw, id, later);
        assert.equal(again.ok, true, `${what}: ${again.error}`);
      } else {
        assert.deepEqual([undone.ok, undone.restored], [true, ['src/caf\ufffd.txt', `src/${NAIVE}`]], `${what}: ${undone.error}`);
      }
      assert.deepEqual(contents(agent), ["the user's", "the user's"], what);
    }
  }
});
