// The data directory is held from the start on: renamed while the agent runs, with another
// folder made at its path, what the agent writes there afterwards (the settings, the
// allow-list, the vault key, the ledger) goes to the folder it checked, and nothing to the
// folder now at the path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { dashboardApi, startOfflineAgent, tempHome } from './lib/harness.js';

test('a data directory renamed while the agent runs: its writes stay in the folder it checked', async (t) => {
  const home = tempHome();
  const agent = await startOfflineAgent(t, home);
  t.after(async () => {
    await agent.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const api = await dashboardApi(agent).ready();
  const moved = path.join(home, 'moved');
  fs.renameSync(agent.dataDir, moved);
  fs.mkdirSync(agent.dataDir, { mode: 0o700 });

  assert.deepEqual((await api.post('/api/pause', { action: 'pause' })).body, { ok: true, paused: true });
  assert.equal((await api.post('/api/policy', { program: 'pandoc', allow: true })).body.ok, true);
  assert.equal((await api.post('/api/vault', { action: 'create', passphrase: 'a passphrase' })).body.ok, true);

  assert.equal(JSON.parse(fs.readFileSync(path.join(moved, 'config.json'), 'utf8')).paused, true);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(moved, 'policy.json'), 'utf8')).exec.allow, [{ program: 'pandoc' }]);
  assert.ok(fs.existsSync(path.join(moved, 'vault.key')));
  assert.match(fs.readFileSync(path.join(moved, 'journal.jsonl'), 'utf8'), /"action":"private\.create"/);
  assert.deepEqual(fs.readdirSync(agent.dataDir), []);
});
