// The platform's requests answered by the real agent: replies, journal entries and the
// ledger's order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startLinkedAgent, waitFor } from './lib/harness.js';

const entries = (agent, action) => agent.journal().filter((e) => e.action === action);

test('file requests: list, stat, search, offers and consent time-outs', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  fs.writeFileSync(path.join(agent.workspace, 'out', 'report.pdf'), 'pdf-bytes');

  const list = await gw.request({ type: 'fs_list', id: 'l1', path: 'out' });
  assert.equal(list.ok, true);
  assert.deepEqual(list.data.entries.map((e) => [e.name, e.path, e.dir, e.size, e.ext]), [
    ['report.pdf', 'out/report.pdf', false, 9, '.pdf'],
  ]);
  await agent.entry((e) => e.action === 'workspace.list' && e.detail === 'out' && e.decision === 'server');

  const stat = await gw.request({ type: 'fs_stat', id: 's1', path: '' });
  assert.equal(stat.data.dir, true);
  assert.equal(stat.data.name, 'OrvelVesk');
  assert.match(stat.data.modified, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

  const search = await gw.request({ type: 'fs_search', id: 'q1', query: 'REPORT' });
  assert.equal(search.data.count, 1);
  assert.equal(search.data.matches[0].path, 'out/report.pdf');
  const noQuery = await gw.request({ type: 'fs_search', id: 'q2' });
  assert.deepEqual([noQuery.ok, noQuery.error], [false, 'query is required']);

  gw.send({ type: 'file_offer', path: 'inbox/from-platform.txt', content: 'hi <there>' });
  await gw.next((m) => m.type === 'file_stored' && m.path === 'inbox/from-platform.txt');
  assert.equal(fs.readFileSync(path.join(agent.workspace, 'inbox/from-platform.txt'), 'utf8'), 'hi <there>');
  fs.symlinkSync('/etc', path.join(agent.workspace, 'etc-link'));
  gw.send({ type: 'file_offer', path: 'etc-link/evil', content: 'x' });
  await agent.entry((e) => e.action === 'workspace.reject' && e.decision === 'path escapes workspace');

  // Nobody answers the consent window: the question times out with the message's deadline.
  const read = await gw.request({ type: 'fs_read', id: 'r1', path: 'out/report.pdf', timeout_ms: 300 });
  assert.equal(read.ok, false);
  assert.equal(
    read.error,
    'the user did not answer in time, so reading out/report.pdf did not run; the question was closed in their Orvel Vesk window',
  );
  await agent.entry((e) => e.action === 'consent.read' && e.decision === 'timeout');
  const write = await gw.request({ type: 'fs_write', id: 'w1', path: 'x.txt', content: 'x', timeout_ms: 1 });
  assert.equal(write.ok, false);
  await agent.entry((e) => e.action === 'consent.write' && e.detail === 'x.txt' && e.decision === 'timeout');
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'x.txt')));

  gw.send({ type: 'consent_request', path: 'inbox/up.bin', timeout_ms: 200 });
  const result = await gw.next((m) => m.type === 'consent_result');
  assert.deepEqual(result, { approved: false, path: 'inbox/up.bin', type: 'consent_result' });
  await agent.entry((e) => e.action === 'consent.server_request' && e.decision === 'timeout');
});

test('machine report, receipts and commands under the allow-list', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, {
    policy: [{ program: 'echo', max_runtime_sec: 10, max_output_bytes: 1000, network: false }],
  });
  const info = await gw.request({ type: 'sys_info', id: 'i1' });
  assert.equal(info.ok, true);
  assert.equal(info.data.report.os, 'linux');
  assert.ok(info.data.lines.length > 0);
  await agent.entry((e) => e.action === 'system.info' && e.decision === 'linux' && e.detail === undefined);

  const run = await gw.request({
    type: 'tool_call', id: 't1', capability: 'exec.sandboxed', args: { argv: ['echo', 'hello', 'world'] },
  }, 20000);
  assert.equal(run.ok, true, run.error);
  assert.equal(run.data.stdout, 'hello world\n');
  assert.equal(run.data.exit_code, 0);
  assert.deepEqual(Object.keys(run.data), [
    'argv', 'dir', 'duration_ms', 'exit_code', 'program', 'stderr', 'stdout', 'timed_out', 'truncated',
  ]);
  await agent.entry((e) => e.action === 'exec.confined');
  await agent.entry((e) => e.action === 'exec.run');

  const refused = await gw.request({ type: 'tool_call', id: 't2', capability: 'exec.sandboxed', args: { argv: ['sh', '-c', 'id'] } });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /^refused: /);
  const unknown = await gw.request({ type: 'tool_call', id: 't3', capability: 'exec.other' });
  assert.equal(unknown.error, 'unknown capability: exec.other');

  gw.send({ type: 'reply', ok: true, data: { b: 1, a: 'x' } });
  await agent.entry((e) => e.action === 'platform.receipt' && e.detail === 'map[a:x b:1]' && e.decision === 'ok');
});

test('bad input is answered as the protocol says and the agent keeps serving', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const before = agent.journal().length;
  gw.send('not json at all');
  gw.send('null');
  gw.send('[1,2]');
  gw.send({ type: 'FS_LIST', id: 'u1' });
  gw.send({ type: 'no_such_type', id: 'u2' });
  gw.send({ type: 42, id: 'u3' });
  gw.send({ type: 'fs_list', id: 99, path: '' });             // runs, no reply
  const wrongTypes = await gw.request({ type: 'fs_search', id: 'u4', query: 7, limit: 'x' });
  assert.equal(wrongTypes.error, 'query is required');
  fs.writeFileSync(path.join(agent.workspace, 'big.bin'), Buffer.alloc(1000, 65));
  const huge = await gw.request({ type: 'fs_read', id: 'u5', path: 'big.bin', limit: 1e300, timeout_ms: 1 });
  assert.equal(huge.ok, false); // nobody approves; the huge limit neither fails nor stops the agent
  const stat = await gw.request({ type: 'fs_stat', id: 'u6', path: 'big.bin' });
  assert.equal(stat.data.size, 1000);
  await waitFor(() => entries(agent, 'workspace.list').length === 1, 5000, 'the id-less list entry');
  assert.equal(gw.messages.filter((m) => m.type === 'reply' && String(m.id).startsWith('u')).length, 3);
  assert.ok(agent.journal().length > before);
});
