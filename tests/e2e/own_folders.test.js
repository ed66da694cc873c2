// The agent's own folders inside the workspace are known by what they are, not by their
// names: nothing that the platform, a local AI client or the dashboard writes lands in the job
// snapshot folder, where a later undo would put it back over the user's files as a copy of
// theirs; and the data directory, inside a workspace that is the home, stays out of reach
// after the user renamed it while the agent runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { consentApi, dashboardApi, startLinkedAgent, tempHome } from './lib/harness.js';

// A write the user approves, as each side asks for it: the refusal it gets, or null when it
// was written.
const SURFACES = [
  {
    name: 'the platform (fs_write)',
    write: async (ctx, p, content) => {
      const reply = ctx.gw.request({ type: 'fs_write', id: `w-${p}`, path: p, content, timeout_ms: 30000 }, 30000);
      await ctx.consent.decide((q) => q.kind === 'write' && q.path === p, true);
      const r = await reply;
      return r.ok ? null : r.error;
    },
  },
  {
    name: 'a local AI client (MCP, through the running agent)',
    write: async (ctx, p, content) => {
      const reply = fetch(`http://${ctx.agent.listen}/api/agent`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ op: 'write', path: p, content }),
      }).then((r) => r.json());
      await ctx.consent.decide((q) => q.kind === 'write' && q.path === p, true);
      const r = await reply;
      return r.ok ? null : r.error;
    },
  },
  {
    name: 'the dashboard',
    write: async (ctx, p, content) => {
      const r = await dashboardApi(ctx.agent).post('/api/workspace/write', { path: p, content });
      return r.body.error ?? null;
    },
  },
];

for (const s of SURFACES) {
  test(`a write approved for ${s.name} never lands in the job snapshot folder, as named or through a link`, async (t) => {
    const { gw, agent } = await startLinkedAgent(t);
    const consent = await consentApi(agent);
    const ws = agent.workspace;
    const copy = path.join(ws, '.vesk-snapshots', 'j1', 'out', 'report.txt');
    fs.mkdirSync(path.dirname(copy), { recursive: true, mode: 0o700 });
    fs.writeFileSync(copy, "the user's\n");
    fs.symlinkSync('.vesk-snapshots', path.join(ws, 'snaps'));
    const refusal = `refused: ${ws}/.vesk-snapshots holds job snapshots and is never writable; write under ${ws}/out instead`;
    for (const p of ['.vesk-snapshots/j1/out/report.txt', 'snaps/j1/out/report.txt', 'snaps/j2/new.txt']) {
      assert.equal(await s.write({ gw, agent, consent }, p, 'planted\n'), refusal, p);
    }
    assert.equal(fs.readFileSync(copy, 'utf8'), "the user's\n");
    assert.deepEqual(fs.readdirSync(path.join(ws, '.vesk-snapshots')), ['j1']);
    // Elsewhere the same write goes through.
    assert.equal(await s.write({ gw, agent, consent }, 'out/report.txt', 'kept\n'), null);
  });
}

test('the data directory in a workspace that is the home, renamed while the agent runs: its device key stays out of reach, and out of a job\'s snapshot', async (t) => {
  const home = fs.realpathSync(tempHome(t));
  const { gw, agent } = await startLinkedAgent(t, { home, args: ['--workspace', home] });
  const consent = await consentApi(agent);
  fs.renameSync(path.join(home, '.orvelvesk'), path.join(home, '.ov-moved'));
  const read = (id, p) => {
    const reply = gw.request({ type: 'fs_read', id, path: p, timeout_ms: 30000 }, 30000);
    return consent.decide((q) => q.kind === 'read' && q.path === p, true).then(() => reply);
  };
  const r = await read('r1', '.ov-moved/device.key');
  assert.deepEqual([r.ok, r.error], [false, 'path escapes workspace']);
  const inside = await gw.request({ type: 'fs_list', id: 'l1', path: '.ov-moved' }, 30000);
  assert.deepEqual([inside.ok, inside.error], [false, 'path escapes workspace']);
  // Moved on into a folder a job names as its source: the job's snapshot copies none of it.
  fs.mkdirSync(path.join(home, 'docs'));
  fs.writeFileSync(path.join(home, 'docs', 'notes.txt'), 'notes');
  fs.renameSync(path.join(home, '.ov-moved'), path.join(home, 'docs', 'dd'));
  const job = {
    id: 'jd', plan: { steps: [{ id: 's1', capability: 'exec.sandboxed', argv: ['true'] }] },
    grant: { capabilities: ['exec.sandboxed'], output_dir: 'out', sources: ['docs'] }, created_at_unix: Math.floor(Date.now() / 1000),
  };
  await gw.request({ type: 'job.submit', id: 'r-jd', job });
  await gw.next((m) => m.type === 'job.done' && m.job_id === 'jd', 30000, 'job.done');
  assert.deepEqual(fs.readdirSync(path.join(home, '.vesk-snapshots', 'jd'), { recursive: true }).sort(), ['docs', 'docs/notes.txt']);
});
