// The dashboard's actions against the real agent, called as the page calls them: the
// device status, pause and resume (also when the setting cannot be saved), the program
// allow-list, the job list with undo and stop, a local client's command run, and private
// mode. The actions that reach the platform are in platform_actions.test.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { consentApi, dashboardApi, jobRecord, startLinkedAgent, waitFor } from './lib/harness.js';

const ledger = (agent, prefix) =>
  agent.journal().filter((e) => e.action.startsWith(prefix)).map((e) => `${e.action}|${e.detail}|${e.decision}`);

function job(id, steps) {
  return {
    id,
    plan: { steps: steps.map(([argv, output], i) => ({ id: `s${i + 1}`, capability: 'exec.sandboxed', argv, ...(output ? { output } : {}) })) },
    grant: { capabilities: ['exec.sandboxed'], output_dir: 'out', max_runtime_sec: 120 },
    created_at_unix: Math.floor(Date.now() / 1000),
  };
}

test('status answers with every key and follows pause and resume', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const api = await dashboardApi(agent).ready();

  const status = await waitFor(async () => {
    const s = (await api.get('/api/status')).body;
    return s.connected ? s : null;
  }, 10000, 'a connected status');
  assert.deepEqual(Object.keys(status), [
    'connected', 'gateway', 'device_id', 'device_name', 'workspace', 'listen', 'last_error', 'unlinked',
    'journal_ok', 'build', 'latest_build', 'update_available', 'update_url', 'update_required',
    'update_plan', 'update_kind', 'vault_exists', 'vault_unlocked', 'paused', 'paired', 'portal_url',
  ]);
  assert.equal(status.gateway, gw.url);
  assert.equal(status.workspace, agent.workspace);
  assert.equal(status.listen, agent.listen);
  assert.equal(status.journal_ok, true);
  assert.equal(status.build, '2026-10-16T14:39');
  // The fake gateway publishes no build: nothing to update to.
  assert.equal(status.latest_build, '');
  assert.equal(status.update_available, false);
  assert.equal(status.update_url, `http://127.0.0.1:${gw.port}/vesk/`);
  assert.equal(status.paired, false);
  assert.equal(status.paused, false);
  assert.equal(status.vault_unlocked, false);

  const update = await api.post('/api/update', {});
  assert.equal(update.body.ok, true);
  assert.equal(update.body.current, '2026-10-16T14:39');
  assert.equal(update.body.kind, status.update_kind);

  const paused = await api.post('/api/pause', { action: 'pause' });
  assert.deepEqual(paused.body, { ok: true, paused: true });
  await waitFor(() => gw.sockets.every((s) => s.readyState === 3), 10000, 'the link to drop');
  assert.equal((await api.get('/api/status')).body.paused, true);
  assert.equal(JSON.parse(fs.readFileSync(path.join(agent.dataDir, 'config.json'), 'utf8')).paused, true);
  await agent.entry((e) => e.action === 'agent.pause' && e.detail === 'from the local UI \u2014 ok' && e.decision === 'local-ui');
  const hellos = gw.ofType('hello').length;

  assert.deepEqual((await api.post('/api/pause', { action: 'Pause' })).body, { error: 'unknown action: Pause', ok: false });
  assert.deepEqual((await api.post('/api/pause', { action: 'resume' })).body, { ok: true, paused: false });
  await waitFor(() => gw.ofType('hello').length > hellos, 15000, 'a hello after resuming');
  assert.equal('paused' in JSON.parse(fs.readFileSync(path.join(agent.dataDir, 'config.json'), 'utf8')), false);
  assert.equal((await api.get('/api/status')).body.paused, false);
});

test('allow-list view and change, announced to the platform at once', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const api = await dashboardApi(agent).ready();

  const view = await api.get('/api/policy');
  assert.equal(view.status, 200);
  assert.equal(view.body.path, path.join(agent.dataDir, 'policy.json'));
  const pandoc = view.body.programs.find((p) => p.name === 'pandoc');
  assert.equal(pandoc.allowed, false);

  const hellos = gw.ofType('hello').length;
  const changed = await api.post('/api/policy', { program: 'pandoc', allow: true });
  assert.equal(changed.body.ok, true);
  assert.equal(changed.body.programs.find((p) => p.name === 'pandoc').allowed, true);
  await waitFor(() => gw.ofType('hello').length > hellos, 10000, 'a fresh hello');
  const policy = JSON.parse(fs.readFileSync(path.join(agent.dataDir, 'policy.json'), 'utf8'));
  assert.deepEqual(policy.exec.allow.map((r) => r.program), ['pandoc']);
  await agent.entry((e) => e.action === 'policy.allow');
  assert.deepEqual(ledger(agent, 'policy.'), ['policy.announce|pandoc|local', 'policy.allow|pandoc|local']);

  const refused = await api.post('/api/policy', { program: 'rm', allow: true });
  assert.equal(refused.status, 200);
  assert.match(JSON.stringify(refused.body), /\\"rm\\" is not a program Orvel Vesk can run/);
  assert.equal(ledger(agent, 'policy.').length, 2);
});

test('job list, stop of a running job and undo of a finished one', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ program: 'sh', max_runtime_sec: 60 }] });
  const api = await dashboardApi(agent).ready();

  await gw.request({ type: 'job.submit', id: 'r1', job: job('made', [[['sh', '-c', 'echo hi > out/a.txt'], 'out/a.txt']]) });
  await gw.next((m) => m.type === 'job.done' && m.job_id === 'made', 30000, 'job made done');
  await gw.request({ type: 'job.submit', id: 'r2', job: job('slow', [[['sh', '-c', 'exec sleep 30']]]) });
  await gw.next((m) => m.type === 'job.progress' && m.progress.job_id === 'slow' && m.progress.note === 'running s1', 10000, 'slow running');

  const activity = (await api.get('/api/activity')).body;
  assert.equal(activity.available, true);
  const rows = Object.fromEntries(activity.jobs.map((j) => [j.id, j]));
  assert.deepEqual(rows.made, {
    id: 'made', title: 's1', state: 'done', progress: '1/1', artifacts: ['out/a.txt'],
    undoable: true, cancelable: false, undone: false, updated_at: rows.made.updated_at,
  });
  assert.match(rows.made.updated_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(rows.slow.state, 'running');
  assert.equal(rows.slow.cancelable, true);

  const finished = await api.post('/api/cancel', { id: 'made' });
  assert.deepEqual(finished.body, { error: 'that job already finished (done)', id: 'made', status: 'error' });
  const unknown = await api.post('/api/cancel', { id: 'nope' });
  assert.equal(unknown.body.error, 'no job nope on this device');

  const stopped = await api.post('/api/cancel', { id: 'slow' });
  assert.deepEqual(stopped.body, { id: 'slow', status: 'cancelling' });
  await gw.next((m) => m.type === 'job.done' && m.job_id === 'slow', 15000, 'slow done');
  assert.equal(jobRecord(agent, 'slow').state, 'cancelled');

  const undo = await api.post('/api/undo', { id: 'made' });
  assert.deepEqual(undo.body, { id: 'made', removed: ['out/a.txt'], restored: [], status: 'ok' });
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'out/a.txt')));
  const after = (await api.get('/api/activity')).body.jobs.find((j) => j.id === 'made');
  assert.equal(after.undone, true);
  assert.equal(after.undoable, false);
  assert.deepEqual(ledger(agent, 'job.').filter((l) => l.endsWith('|user')), ['job.cancel.local|slow|user', 'job.undo.local|made|user']);
});

test('a local client runs an allowed command through the agent endpoint', async (t) => {
  const { agent } = await startLinkedAgent(t, { policy: [{ program: 'echo' }] });
  const api = await dashboardApi(agent).ready();
  const consent = await consentApi(agent);
  // A local client sends no Origin header.
  const run = fetch(`http://${agent.listen}/api/agent`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ op: 'exec', argv: ['echo', 'hello <there>'] }),
  }).then((r) => r.json());
  await consent.decide((q) => q.kind === 'exec', true);
  const reply = await run;
  assert.equal(reply.ok, true, reply.error);
  assert.equal(reply.result.exit_code, 0);
  assert.equal(reply.result.stdout, 'hello <there>\n');
  assert.deepEqual(reply.result.argv, ['echo', 'hello <there>']);
  assert.deepEqual(Object.keys(reply.result).sort(),
    ['argv', 'dir', 'duration_ms', 'exit_code', 'program', 'stderr', 'stdout', 'timed_out', 'truncated']);
  await agent.entry((e) => e.action === 'exec.run');

  // Not on the allow-list: the runner's refusal comes back as the error, with no question
  // asked, since no answer could let it run.
  const refused = await fetch(`http://${agent.listen}/api/agent`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ op: 'exec', argv: ['true'] }),
  }).then((r) => r.json());
  const truePath = execFileSync('which', ['true'], { encoding: 'utf8' }).trim();
  assert.deepEqual(refused, { error: `refused: ${truePath} is not in the device allow-list`, ok: false });
  assert.deepEqual(await consent.pending(), []);
  await agent.entry((e) => e.action === 'agent.exec' && e.detail === 'true' && e.decision === 'refused');
  assert.equal((await api.post('/api/tunnel/reconnect')).body.status, 'reconnecting');
  await agent.entry((e) => e.action === 'tunnel.reconnect' && e.detail === 'manual' && e.decision === 'local');
});

test('private mode: create, lock and unlock, with the passphrase kept out of the ledger and the log', async (t) => {
  const { agent } = await startLinkedAgent(t);
  let api = await dashboardApi(agent).ready();
  const passphrase = 'correct horse battery staple';
  const keyFile = path.join(agent.dataDir, 'vault.key');
  const vault = async (action, pass) => (await api.post('/api/vault', { action, passphrase: pass })).body;

  assert.deepEqual(await vault('status'), { exists: false, ok: true, unlocked: false });
  assert.deepEqual(await vault('create', 'short'), { error: 'passphrase must be at least 8 characters', ok: false });
  assert.equal(fs.existsSync(keyFile), false);
  assert.deepEqual(await vault('create', passphrase), { exists: true, ok: true, unlocked: true });
  const st = fs.statSync(keyFile);
  assert.equal(st.size, 84);
  assert.equal(st.mode & 0o777, 0o600);
  let status = (await api.get('/api/status')).body;
  assert.equal(status.vault_exists, true);
  assert.equal(status.vault_unlocked, true);

  assert.deepEqual(await vault('lock'), { exists: true, ok: true, unlocked: false });
  assert.equal((await api.get('/api/status')).body.vault_unlocked, false);
  const wrong = await vault('unlock', 'not the passphrase');
  assert.equal(wrong.ok, false);
  assert.ok(wrong.error, JSON.stringify(wrong));
  assert.deepEqual(await vault('unlock', passphrase), { exists: true, ok: true, unlocked: true });
  assert.equal((await api.get('/api/status')).body.vault_unlocked, true);

  // A restart forgets the key: locked, with the key file still there.
  await agent.stop();
  agent.start();
  api = await dashboardApi(agent).ready();
  status = (await api.get('/api/status')).body;
  assert.equal(status.vault_exists, true);
  assert.equal(status.vault_unlocked, false);
  assert.deepEqual(await vault('unlock', passphrase), { exists: true, ok: true, unlocked: true });

  assert.deepEqual(ledger(agent, 'private.').filter((l) => !l.includes('from the local window')), [
    'private.create|refused: passphrase must be at least 8 characters|failed',
    'private.create|vault key created on this device|ok',
    'private.lock|key dropped from memory|ok',
    'private.unlock|refused: could not unlock: wrong passphrase or damaged key file|failed',
    'private.unlock|unlocked on this device|ok',
    'private.unlock|unlocked on this device|ok',
  ]);
  const ledgerText = fs.readFileSync(path.join(agent.dataDir, 'journal.jsonl'), 'utf8');
  for (const secret of [passphrase, 'not the passphrase', 'short']) {
    assert.equal(ledgerText.includes(secret), false, `${secret} in the ledger`);
    assert.equal((agent.stdout + agent.stderr).includes(secret), false, `${secret} in the log`);
  }
  assert.equal(fs.readFileSync(keyFile).includes(Buffer.from(passphrase)), false);
});

test('pause and resume whose setting cannot be saved: the link follows, the reply says why', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const api = await dashboardApi(agent).ready();
  // A folder where the settings file belongs makes every save fail, for root too.
  const configFile = path.join(agent.dataDir, 'config.json');
  const saved = fs.readFileSync(configFile, 'utf8');
  fs.rmSync(configFile);
  fs.mkdirSync(configFile);
  const saveError = (reply) => {
    assert.equal(reply.ok, false, JSON.stringify(reply));
    const tmp = path.join(agent.dataDir, '.config.json.tmp-');
    assert.ok(reply.error.startsWith(`rename ${tmp}`), reply.error);
    assert.ok(reply.error.endsWith(` ${configFile}: is a directory`), reply.error);
    assert.deepEqual(Object.keys(reply).sort(), ['error', 'ok']);
  };

  const paused = (await api.post('/api/pause', { action: 'pause' })).body;
  saveError(paused);
  await waitFor(() => gw.sockets.every((s) => s.readyState === 3), 10000, 'the link to drop');
  assert.equal((await api.get('/api/status')).body.paused, true);
  const dials = gw.handshakes.length;
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(gw.handshakes.length, dials, 'a paused link does not dial');

  const hellos = gw.ofType('hello').length;
  const resumed = (await api.post('/api/pause', { action: 'resume' })).body;
  saveError(resumed);
  await waitFor(() => gw.ofType('hello').length > hellos, 15000, 'a hello after resuming');
  assert.equal((await api.get('/api/status')).body.paused, false);
  assert.deepEqual(ledger(agent, 'agent.').filter((l) => /^agent\.(pause|resume)\|/.test(l)), [
    'agent.pause|from the local UI \u2014 failed|local-ui',
    'agent.resume|from the local UI \u2014 failed|local-ui',
  ]);
  // The folder is still there, and no half-written settings file is left beside it.
  assert.ok(fs.statSync(configFile).isDirectory());
  assert.deepEqual(fs.readdirSync(agent.dataDir).filter((f) => f.includes('config.json.tmp')), []);
  fs.rmdirSync(configFile);
  fs.writeFileSync(configFile, saved, { mode: 0o600 });
});
