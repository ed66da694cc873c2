// The agent under storage faults, with HOME and the workspace on a small tmpfs: a full disk
// (ledger appends, a file overwrite, a job's snapshot and a settings save all fail, and
// nothing already on disk is lost), kill -9 in the middle of overwrites, a hard link that
// leads out of the workspace, and job records left "queued" or "running" by runs whose
// outcome could not be saved.
//
// Mounting needs root, as CI has; elsewhere every test here skips and says why.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fillDisk, ledgerFirstBad, smallDisk } from './lib/disk.js';
import { Agent, FakeGateway, consentApi, dashboardApi, freePort, jobRecord, waitFor } from './lib/harness.js';

const POLICY = [{ program: 'sh', max_runtime_sec: 60 }];
const TEMP_NAME = /^\..*\.vesk-tmp-[0-9a-f]{16}$/;
const PAGE = 4096;

// Starts an agent on `home` linked to `gw` and waits for its hello.
async function startAgent(home, gw) {
  const agent = new Agent({ home, gateway: gw.url, listen: `127.0.0.1:${await freePort()}` });
  agent.start();
  await waitFor(() => gw.sockets.some((s) => s.readyState === 1 && !s.seen && (s.seen = true)), 15000, 'agent connection');
  await gw.next((m) => m.type === 'hello' && !m.seen && (m.seen = true), 10000, 'hello');
  await dashboardApi(agent).ready();
  return agent;
}

// Everything set up for one test on its own tmpfs.
async function bed(t, size) {
  const state = { agents: [], gws: [] };
  const home = smallDisk(t, size, async () => {
    for (const a of state.agents) await a.stop('SIGKILL');
    for (const g of state.gws) await g.close();
  });
  if (!home) return null;
  const ws = path.join(home, 'OrvelVesk');
  fs.mkdirSync(path.join(ws, 'out'), { recursive: true, mode: 0o700 });
  new Agent({ home }).writePolicy(POLICY);
  state.home = home;
  state.ws = ws;
  state.gateway = async () => {
    const gw = await new FakeGateway().start();
    state.gws.push(gw);
    return gw;
  };
  state.start = async (gw) => {
    const agent = await startAgent(home, gw);
    state.agents.push(agent);
    return agent;
  };
  return state;
}

// Approves every question the dashboard asks until stopped.
function approveAll(agent) {
  let on = true;
  const loop = (async () => {
    const consent = await consentApi(agent);
    while (on) {
      try {
        for (const q of await consent.pending()) await consent.answer(q, true);
      } catch {
        // the agent may be gone (killed on purpose); the caller decides
      }
      await new Promise((r) => setTimeout(r, 5));
    }
  })();
  return async () => {
    on = false;
    await loop;
  };
}

// Checks the ledger's chain the way the agent does; returns the number of entries.
function verifyLedger(bytes) {
  const text = bytes.toString('utf8');
  const lines = text.split('\n');
  assert.equal(lines.pop(), '', 'the ledger ends with a whole line');
  assert.equal(ledgerFirstBad(text), -1, 'every entry links to the one before and hashes');
  return lines.filter(Boolean).length;
}

const ledgerFile = (home) => path.join(home, '.orvelvesk', 'journal.jsonl');
const journalFailures = (agent) => (agent.stderr.match(/journal: cannot/g) || []).length;

function writeJob(id, output, script, extra = {}) {
  return {
    id,
    plan: { steps: [{ id: 's1', capability: 'exec.sandboxed', argv: ['sh', '-c', script], output }] },
    grant: { capabilities: ['exec.sandboxed'], output_dir: 'out', max_runtime_sec: 60 },
    created_at_unix: Math.floor(Date.now() / 1000),
    ...extra,
  };
}

// Every file below `dir` (relative paths), folders left out.
function filesBelow(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).filter((p) => !fs.statSync(path.join(dir, p)).isDirectory()).sort();
}

test('full disk: failed appends, writes, snapshots and saves lose nothing, and all is whole after a restart', async (t) => {
  const b = await bed(t, '2m');
  if (!b) return;
  const oldText = 'the user\u2019s notes\n'.repeat(70); // about 1,400 bytes
  const original = crypto.randomBytes(300000);
  fs.writeFileSync(path.join(b.ws, 'out/old.txt'), oldText);
  fs.writeFileSync(path.join(b.ws, 'out/data.bin'), original);
  const gw = await b.gateway();
  let agent = await b.start(gw);
  const api = dashboardApi(agent);
  const config = fs.readFileSync(path.join(b.home, '.orvelvesk', 'config.json'));

  const filler = path.join(b.home, 'filler');
  const filled = fillDisk(filler);

  // Ledger appends on the full disk, each the same size: the first ones may still fit in
  // the ledger's last page; from the first that fails, the ledger must stay as it was.
  let before = null;
  for (let i = 0; i < 400 && before === null; ++i) {
    const bytes = fs.readFileSync(ledgerFile(b.home));
    const failures = journalFailures(agent);
    assert.equal((await gw.request({ type: 'fs_list', id: `l${i}`, path: 'inbox' })).ok, true);
    await waitFor(() => journalFailures(agent) > failures || fs.statSync(ledgerFile(b.home)).size > bytes.length,
      10000, 'the list entry, written or refused');
    if (journalFailures(agent) > failures) before = bytes;
  }
  assert.ok(before, 'a ledger append failed on the full disk');
  for (let i = 0; i < 5; ++i) {
    const failures = journalFailures(agent);
    await gw.request({ type: 'fs_list', id: `f${i}`, path: 'inbox' });
    await waitFor(() => journalFailures(agent) > failures, 10000, 'a refused append');
  }
  assert.ok(fs.readFileSync(ledgerFile(b.home)).equals(before), 'failed appends leave the ledger as it was');

  // An overwrite that cannot be written: refused naming the file, the old one whole.
  const stop = approveAll(agent);
  const w = await gw.request({ type: 'fs_write', id: 'w1', path: 'out/old.txt', content: 'N'.repeat(8000), timeout_ms: 30000 }, 30000);
  await stop();
  assert.deepEqual([w.ok, w.error], [false, `write ${b.ws}/out/old.txt: no space left on device`]);
  assert.equal(fs.readFileSync(path.join(b.ws, 'out/old.txt'), 'utf8'), oldText);
  assert.deepEqual(fs.readdirSync(path.join(b.ws, 'out')).sort(), ['data.bin', 'old.txt']);

  // Room for the job's record but not for its snapshot: the copy cut short is removed and
  // the record notes that the snapshot is incomplete.
  fs.truncateSync(filler, filled - 16 * PAGE);
  const sub = await gw.request({ type: 'job.submit', id: 's1', job: writeJob('j1', 'out/data.bin', 'printf changed > out/data.bin') });
  assert.equal(sub.ok, true, sub.error);
  const failed = await gw.next((m) => m.type === 'job.done' && m.job_id === 'j1', 30000, 'job.done j1');
  assert.equal(failed.state, 'failed');
  assert.equal(failed.note, `snapshot: write ${b.ws}/.vesk-snapshots/j1/out/data.bin: no space left on device`);
  assert.deepEqual(filesBelow(path.join(b.ws, '.vesk-snapshots')), []);
  assert.ok(fs.readFileSync(path.join(b.ws, 'out/data.bin')).equals(original));
  assert.equal(jobRecord(agent, 'j1').snapshot_incomplete, true);

  // A pause whose settings cannot be saved says so, and the settings stay as they were
  // (the link follows the flag in memory until the restart).
  fillDisk(filler);
  const pause = await api.post('/api/pause', { action: 'pause' });
  assert.equal(pause.body.ok, false);
  assert.match(pause.body.error, /no space left on device/);
  assert.deepEqual(fs.readFileSync(path.join(b.home, '.orvelvesk', 'config.json')), config);

  // Free the space and restart.
  await agent.stop();
  fs.unlinkSync(filler);
  agent = await b.start(gw);

  const ledger = fs.readFileSync(ledgerFile(b.home));
  assert.ok(ledger.subarray(0, before.length).equals(before), 'the ledger before the failures is unchanged');
  const count = verifyLedger(ledger);
  assert.ok(count > verifyLedger(before), 'entries were added after the disk had room again');
  assert.equal(fs.readFileSync(path.join(b.ws, 'out/old.txt'), 'utf8'), oldText);

  // The resumed job takes its snapshot whole before it runs; the undo puts the original back.
  await gw.request({ type: 'job.resume', id: 'r1', job_id: 'j1' });
  const done = await gw.next((m) => m.type === 'job.done' && m.job_id === 'j1' && m.state === 'done', 30000, 'resumed j1');
  assert.equal(done.state, 'done');
  assert.ok(fs.readFileSync(path.join(b.ws, '.vesk-snapshots/j1/out/data.bin')).equals(original), 'a whole snapshot');
  assert.equal(fs.readFileSync(path.join(b.ws, 'out/data.bin'), 'utf8'), 'changed');
  assert.equal(jobRecord(agent, 'j1').snapshot_incomplete, undefined);
  await gw.request({ type: 'job.undo', id: 'u1', job_id: 'j1' });
  const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'j1', 30000, 'job.undone j1');
  assert.deepEqual(undone, { job_id: 'j1', ok: true, removed: null, restored: ['out/data.bin'], type: 'job.undone' });
  assert.ok(fs.readFileSync(path.join(b.ws, 'out/data.bin')).equals(original), 'restored byte for byte');

  // The agent serves, and its ledger still verifies.
  const list = await gw.request({ type: 'fs_list', id: 'end', path: 'out' });
  assert.deepEqual(list.data.entries.map((e) => e.name), ['data.bin', 'old.txt']);
  await agent.entry((e) => e.action === 'workspace.list' && e.detail === 'out');
  verifyLedger(fs.readFileSync(ledgerFile(b.home)));
});

test('kill -9 during overwrites: every file is wholly old or wholly new, and no temporary file is listed', async (t) => {
  const b = await bed(t, '64m');
  if (!b) return;
  const targets = ['out/t0.bin', 'out/t1.bin', 'out/t2.bin', 'nested/deep/t3.bin'];
  const version = (cycle, target) => `${cycle}:${target}:`.padEnd(384 * 1024, String.fromCharCode(97 + (cycle % 26)));
  const current = new Map(targets.map((p) => [p, version(0, p)]));
  for (const p of targets) {
    fs.mkdirSync(path.dirname(path.join(b.ws, p)), { recursive: true });
    fs.writeFileSync(path.join(b.ws, p), current.get(p));
  }
  const listed = async (gw, id) => {
    const names = [];
    for (const dir of ['out', 'nested/deep']) {
      const r = await gw.request({ type: 'fs_list', id: `${id}-${dir}`, path: dir });
      names.push(...r.data.entries.map((e) => e.name));
    }
    return names;
  };
  let killedMidWrite = 0;
  for (let cycle = 1; cycle <= 50; ++cycle) {
    const gw = await b.gateway();
    const agent = await b.start(gw);
    assert.deepEqual((await listed(gw, `c${cycle}`)).filter((n) => TEMP_NAME.test(n)), [], `cycle ${cycle}: listing`);
    const stop = approveAll(agent);
    for (const p of targets) gw.send({ type: 'fs_write', id: `w${cycle}-${p}`, path: p, content: version(cycle, p), timeout_ms: 30000 });
    await new Promise((r) => setTimeout(r, Math.random() * 80));
    agent.proc.kill('SIGKILL');
    await agent.exited;
    await stop();
    const replied = gw.ofType('reply').filter((m) => m.id.startsWith(`w${cycle}-`)).length;
    if (replied < targets.length) ++killedMidWrite;
    for (const p of targets) {
      const now = fs.readFileSync(path.join(b.ws, p), 'latin1');
      const old = current.get(p);
      assert.ok(now === old || now === version(cycle, p),
        `cycle ${cycle}: ${p} is neither the old nor the new file (${now.length} bytes, starts ${now.slice(0, 12)})`);
      current.set(p, now);
    }
    b.agents.pop();
    b.gws.pop();
    await gw.close();
  }
  assert.ok(killedMidWrite > 0, 'some kills came before every write was answered');

  // The next writes clear what the kills left; the listing never showed it.
  const gw = await b.gateway();
  const agent = await b.start(gw);
  assert.deepEqual((await listed(gw, 'last')).filter((n) => TEMP_NAME.test(n)), []);
  const stop = approveAll(agent);
  for (const p of targets) {
    const r = await gw.request({ type: 'fs_write', id: `final-${p}`, path: p, content: 'final', timeout_ms: 30000 }, 30000);
    assert.equal(r.ok, true, r.error);
  }
  await stop();
  for (const dir of ['out', 'nested/deep']) {
    assert.deepEqual(fs.readdirSync(path.join(b.ws, dir)).filter((n) => TEMP_NAME.test(n)), [], dir);
  }
});

test('a hard link to a file outside the workspace: a write replaces the link, the outside file keeps its bytes', async (t) => {
  const b = await bed(t, '8m');
  if (!b) return;
  const outside = path.join(b.home, 'outside.txt');
  fs.writeFileSync(outside, 'outside, not to be touched');
  fs.linkSync(outside, path.join(b.ws, 'out/linked.txt'));
  fs.chmodSync(outside, 0o640);
  const gw = await b.gateway();
  const agent = await b.start(gw);
  const stop = approveAll(agent);
  const w = await gw.request({ type: 'fs_write', id: 'w1', path: 'out/linked.txt', content: 'written by the platform', timeout_ms: 30000 }, 30000);
  await stop();
  assert.equal(w.ok, true, w.error);
  assert.equal(fs.readFileSync(outside, 'utf8'), 'outside, not to be touched');
  assert.equal(fs.statSync(outside).nlink, 1);
  const inside = path.join(b.ws, 'out/linked.txt');
  assert.equal(fs.readFileSync(inside, 'utf8'), 'written by the platform');
  assert.equal(fs.statSync(inside).mode & 0o777, 0o640, 'the file keeps its permission bits');
});

test('records left "queued" or "running" by runs that could not save their outcome are resumed and undone', async (t) => {
  const b = await bed(t, '2m');
  if (!b) return;
  fs.writeFileSync(path.join(b.ws, 'out/q.txt'), 'before q');
  const gw = await b.gateway();
  const agent = await b.start(gw);

  // The real way there: the snapshot fails (a folder stands where the copy goes) and the
  // "failed" record cannot be saved, since the queued record took the last free page.
  fs.mkdirSync(path.join(b.ws, '.vesk-snapshots/jq/out/q.txt/in-the-way'), { recursive: true });
  const filler = path.join(b.home, 'filler');
  const filled = fillDisk(filler);
  fs.truncateSync(filler, filled - PAGE);
  const sub = await gw.request({ type: 'job.submit', id: 's1', job: writeJob('jq', 'out/q.txt', 'printf after > out/q.txt') });
  assert.equal(sub.ok, true, sub.error);
  const failed = await gw.next((m) => m.type === 'job.done' && m.job_id === 'jq', 30000, 'job.done jq');
  assert.equal(failed.state, 'failed');
  assert.equal(failed.note, `snapshot: open ${b.ws}/.vesk-snapshots/jq/out/q.txt: is a directory`);
  assert.equal(jobRecord(agent, 'jq').state, 'queued', 'the failed record could not be saved');
  // The dashboard lists it as resume and undo treat it, with Undo offered and no Stop.
  const listed = (await dashboardApi(agent).get('/api/activity')).body.jobs.find((j) => j.id === 'jq');
  assert.equal(listed.state, 'interrupted');
  assert.equal(listed.undoable, true);
  assert.equal(listed.cancelable, false);

  // Without a restart: nothing runs jq, so its record counts as interrupted.
  fs.unlinkSync(filler);
  fs.rmSync(path.join(b.ws, '.vesk-snapshots/jq'), { recursive: true });
  await gw.request({ type: 'job.resume', id: 'r1', job_id: 'jq' });
  const done = await gw.next((m) => m.type === 'job.done' && m.job_id === 'jq' && m.state === 'done', 30000, 'resumed jq');
  assert.equal(done.state, 'done');
  assert.equal(fs.readFileSync(path.join(b.ws, 'out/q.txt'), 'utf8'), 'after');
  assert.equal(fs.readFileSync(path.join(b.ws, '.vesk-snapshots/jq/out/q.txt'), 'utf8'), 'before q');
  await gw.request({ type: 'job.undo', id: 'u1', job_id: 'jq' });
  const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'jq', 30000, 'job.undone jq');
  assert.equal(undone.ok, true, undone.error);
  assert.equal(fs.readFileSync(path.join(b.ws, 'out/q.txt'), 'utf8'), 'before q');

  // A record stored "running" that no engine runs is undone, and recorded as interrupted. Its
  // snapshot held nothing: out/r.txt was not there before the job.
  const stale = { ...writeJob('jr', 'out/r.txt', 'true'), state: 'running', steps_done: 0,
    artifacts: [{ path: 'out/r.txt', bytes: 10, step_id: 's1' }], snapshot: { copies: [], folders: [] } };
  fs.writeFileSync(path.join(b.ws, 'out/r.txt'), 'made by jr');
  fs.writeFileSync(path.join(b.home, '.orvelvesk/jobs/jr.json'), JSON.stringify(stale, null, 2), { mode: 0o600 });
  await gw.request({ type: 'job.undo', id: 'u2', job_id: 'jr' });
  const undoneR = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'jr', 30000, 'job.undone jr');
  assert.deepEqual(undoneR, { job_id: 'jr', ok: true, removed: ['out/r.txt'], restored: null, type: 'job.undone' });
  assert.equal(jobRecord(agent, 'jr').state, 'interrupted');
  assert.equal(jobRecord(agent, 'jr').undone, true);
});
