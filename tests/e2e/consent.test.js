// Consent as the user gives it: questions from the platform and from a local AI client are
// listed by the dashboard's "/api/consent" and answered there, and the outcome reaches the
// asker and the ledger.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { consentApi, dashboardApi, startLinkedAgent, waitFor } from './lib/harness.js';

// POST "/api/agent" as a local client (the MCP server of another process) does.
function agentRequest(agent, body, { signal } = {}) {
  return fetch(`http://${agent.listen}/api/agent`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  }).then(async (r) => ({ status: r.status, body: await r.json() }));
}

test('the platform reads and writes only once the user approves in the dashboard', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const consent = await consentApi(agent);
  fs.writeFileSync(path.join(agent.workspace, 'out', 'notes.txt'), 'from the workspace');

  // Approved read: the reply carries the file; the ledger has the decision and the read.
  const read = gw.request({ type: 'fs_read', id: 'r1', path: 'out/notes.txt', detail: 'for the summary', timeout_ms: 30000 }, 30000);
  const q = await consent.question((p) => p.kind === 'read' && p.path === 'out/notes.txt');
  assert.equal(q.detail, 'for the summary');
  await consent.answer(q, true);
  const readReply = await read;
  assert.equal(readReply.ok, true, readReply.error);
  assert.equal(readReply.data.content, 'from the workspace');
  await agent.entry((e) => e.action === 'consent.decision' && e.detail === q.id && e.decision === 'approved');
  await agent.entry((e) => e.action === 'workspace.read' && e.detail === 'out/notes.txt' && e.decision === 'approved');

  // Denied write: nothing is written.
  const write = gw.request({ type: 'fs_write', id: 'w1', path: 'out/new.txt', content: 'x', timeout_ms: 30000 }, 30000);
  const w = await consent.question((p) => p.kind === 'write' && p.path === 'out/new.txt');
  await consent.answer(w, false);
  const writeReply = await write;
  assert.equal(writeReply.ok, false);
  assert.equal(writeReply.error, 'refused: the user did not approve writing out/new.txt');
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'out/new.txt')));
  await agent.entry((e) => e.action === 'consent.decision' && e.detail === w.id && e.decision === 'denied');
  await agent.entry((e) => e.action === 'consent.write' && e.detail === 'out/new.txt' && e.decision === 'denied');

  // Approved write lands; deny a read too.
  const write2 = gw.request({ type: 'fs_write', id: 'w2', path: 'out/new.txt', content: 'approved <ok>', timeout_ms: 30000 }, 30000);
  await consent.decide((p) => p.kind === 'write' && p.path === 'out/new.txt', true);
  assert.equal((await write2).ok, true);
  assert.equal(fs.readFileSync(path.join(agent.workspace, 'out/new.txt'), 'utf8'), 'approved <ok>');
  const read2 = gw.request({ type: 'fs_read', id: 'r2', path: 'out/new.txt', timeout_ms: 30000 }, 30000);
  await consent.decide((p) => p.kind === 'read' && p.path === 'out/new.txt', false);
  const read2Reply = await read2;
  assert.equal(read2Reply.ok, false);
  assert.equal(read2Reply.error, 'refused: the user did not approve reading out/new.txt');

  // A decided question is closed: a second answer is not known and not journalled again.
  const again = await fetch(`http://${agent.listen}/api/consent`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: q.id, approve: false }),
  });
  assert.deepEqual(await again.json(), { known: false, status: 'ok' });
  assert.equal(agent.journal().filter((e) => e.action === 'consent.decision' && e.detail === q.id).length, 1);
  const listed = await (await fetch(`http://${agent.listen}/api/consent`)).json();
  assert.deepEqual(listed.pending, []);
  assert.deepEqual(
    listed.history.map((h) => [h.kind, h.path, h.decision]),
    [['read', 'out/notes.txt', 'approved'], ['write', 'out/new.txt', 'denied'], ['write', 'out/new.txt', 'approved'], ['read', 'out/new.txt', 'denied']],
  );
});

test('a local client acts only on what the user approves, and a client that leaves is not waited for', async (t) => {
  const { agent } = await startLinkedAgent(t);
  const consent = await consentApi(agent);
  fs.writeFileSync(path.join(agent.workspace, 'inbox', 'a.txt'), 'local text');

  const read = agentRequest(agent, { op: 'read', path: 'inbox/a.txt' });
  const q = await consent.question((p) => p.kind === 'read' && p.path === 'inbox/a.txt');
  assert.equal(q.detail, 'a local AI client wants to read a file');
  await consent.answer(q, true);
  assert.deepEqual(await read, { status: 200, body: { ok: true, text: 'local text', truncated: false } });
  await agent.entry((e) => e.action === 'agent.read' && e.detail === 'inbox/a.txt' && e.decision === 'approved');

  const write = agentRequest(agent, { op: 'write', path: 'out/b.txt', content: 'no' });
  await consent.decide((p) => p.kind === 'write' && p.path === 'out/b.txt', false);
  assert.deepEqual(await write, {
    status: 200,
    body: { denied: true, error: 'the user did not approve write on this machine', ok: false },
  });
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'out/b.txt')));
  await agent.entry((e) => e.action === 'agent.write' && e.detail === 'out/b.txt' && e.decision === 'denied');

  // The client gives up while its question waits: the question closes as a time-out.
  const abort = new AbortController();
  const gone = agentRequest(agent, { op: 'list', path: 'inbox' }, { signal: abort.signal }).catch((e) => e);
  await consent.question((p) => p.kind === 'list' && p.path === 'inbox');
  abort.abort();
  await gone;
  await agent.entry((e) => e.action === 'agent.list' && e.detail === 'inbox' && e.decision === 'timeout');
  await waitFor(async () => (await consent.pending()).length === 0, 10000, 'the question to close');
});

test('the dashboard refuses web pages and foreign hosts', async (t) => {
  const { agent } = await startLinkedAgent(t);
  await dashboardApi(agent).ready();
  const port = agent.listen.split(':')[1];
  const get = (headers) =>
    new Promise((resolve, reject) => {
      const req = http.get({ host: '127.0.0.1', port, path: '/api/consent', headers }, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      });
      req.on('error', reject);
    });
  assert.equal((await get({ Origin: `http://localhost:${port}` })).status, 200);
  for (const headers of [
    { Origin: 'http://evil.example' },
    { Host: `evil.example:${port}` },
    { 'Sec-Fetch-Site': 'cross-site' },
  ]) {
    assert.deepEqual(await get(headers), { status: 403, body: 'forbidden origin\n' }, JSON.stringify(headers));
  }
});
