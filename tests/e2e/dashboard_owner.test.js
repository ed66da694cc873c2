// The dashboard answers only the account that runs the agent: a client of another account
// (here "nobody", through setpriv) is refused on every route and changes nothing, while the
// same requests of our own account are served; one that sends whole requests and closes
// before the agent looks at them is refused too. Clients that stall inside a request body
// lose their connection slots after 10 seconds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { cannotSwitchToNobody, consentApi, dashboardApi, holdConnections, startLinkedAgent, waitFor } from './lib/harness.js';

const REFUSED = 'this Orvel Vesk belongs to another user\n';

// A client that makes each request of its list on a connection of its own and prints what
// came back: {status, body}, or {error} when the connection failed.
const CLIENT = `
const http = require('http');
const { listen, requests } = JSON.parse(process.argv[1]);
const [host, port] = listen.split(':');
const one = (r) => new Promise((resolve) => {
  const body = r.body === undefined ? undefined : JSON.stringify(r.body);
  const headers = body === undefined ? {} : { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
  const req = http.request({ host, port, path: r.path, method: r.method, agent: false, headers }, (res) => {
    let text = '';
    res.setEncoding('utf8');
    res.on('data', (d) => (text += d));
    res.on('end', () => resolve({ status: res.statusCode, body: text }));
    res.on('error', (e) => resolve({ status: res.statusCode, body: text, error: e.code || String(e) }));
  });
  req.on('error', (e) => resolve({ error: e.code || String(e) }));
  req.end(body);
});
(async () => {
  const out = [];
  for (const r of requests) out.push(await one(r));
  process.stdout.write(JSON.stringify(out));
})();`;

// Runs CLIENT as `nobody` (asNobody) or as ourselves; gives one answer per request.
function runClient(listen, requests, { asNobody }) {
  const node = process.execPath;
  const [command, ...args] = asNobody
    ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', node]
    : [node];
  return new Promise((resolve, reject) => {
    execFile(command, [...args, '-e', CLIENT, JSON.stringify({ listen, requests })],
      { cwd: '/', env: { PATH: process.env.PATH } }, (err, stdout, stderr) => {
        if (err) reject(new Error(`the client failed: ${err.message}\n${stderr}`));
        else resolve(JSON.parse(stdout));
      });
  });
}

test('another account is refused on every route and changes nothing; our own account is served', { timeout: 120000 }, async (t) => {
  const why = cannotSwitchToNobody();
  if (why) {
    t.skip(why);
    return;
  }
  const { gw, agent } = await startLinkedAgent(t);
  const api = await dashboardApi(agent).ready();
  const consent = await consentApi(agent);
  fs.writeFileSync(path.join(agent.workspace, 'inbox', 'secret.txt'), 'only mine');
  const policyFile = path.join(agent.dataDir, 'policy.json');
  const policyBefore = fs.existsSync(policyFile) ? fs.readFileSync(policyFile, 'utf8') : null;

  // A platform read waits for the user's answer.
  const read = gw.request({ type: 'fs_read', id: 'r1', path: 'inbox/secret.txt', timeout_ms: 90000 }, 90000);
  const q = await consent.question((p) => p.kind === 'read' && p.path === 'inbox/secret.txt');
  const ledgerBefore = agent.journal();

  const requests = [
    { method: 'GET', path: '/' },
    { method: 'GET', path: '/api/status' },
    { method: 'GET', path: '/api/workspace/file?path=inbox/secret.txt' },
    { method: 'GET', path: '/api/journal' },
    { method: 'POST', path: '/api/workspace/write', body: { path: 'out/planted.txt', content: 'from someone else' } },
    { method: 'POST', path: '/api/policy', body: { program: 'pandoc', allow: true } },
    { method: 'POST', path: '/api/consent', body: { id: q.id, approve: true } },
    // Both end the link the read came on (pairing reconnects, a pause disconnects).
    { method: 'POST', path: '/api/pair', body: { code: 'AB-12' } },
    { method: 'POST', path: '/api/pause', body: { action: 'pause' } },
  ];
  // Routes that would wait for a question or reach the platform are tried by them only.
  const theirRequests = [
    ...requests,
    { method: 'POST', path: '/api/share', body: { path: 'inbox/secret.txt', note: 'leak' } },
    { method: 'POST', path: '/api/vault', body: { action: 'create', passphrase: 'theirs' } },
    { method: 'POST', path: '/api/agent', body: { op: 'read', path: 'inbox/secret.txt' } },
  ];
  const theirs = await runClient(agent.listen, theirRequests, { asNobody: true });
  theirs.forEach((r, i) => {
    const what = `${theirRequests[i].method} ${theirRequests[i].path}: ${JSON.stringify({ ...r, body: r.body?.slice(0, 200) })}`;
    // Refused with the reply, or cut before it could be read: never served.
    if (r.status !== undefined) assert.deepEqual([r.status, r.body], [403, REFUSED], what);
    else assert.match(r.error, /^(ECONNRESET|EPIPE)$/, what);
  });
  t.diagnostic(`another account: ${theirs.filter((r) => r.status === 403).length} of ${theirs.length} read the 403`);

  // Nothing changed: no file, the same allow-list, not paused, the question still open (and
  // no new one), the platform unanswered and sent nothing, no enrolment asked of the
  // platform, no private-mode key, no ledger entry.
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'out', 'planted.txt')));
  assert.equal(fs.existsSync(policyFile) ? fs.readFileSync(policyFile, 'utf8') : null, policyBefore);
  assert.equal((await api.get('/api/status')).body.paused, false);
  assert.deepEqual((await consent.pending()).map((p) => p.id), [q.id]);
  assert.equal(gw.messages.filter((m) => m.type === 'reply' && m.id === 'r1').length, 0);
  assert.deepEqual(gw.httpRequests.filter((r) => r.url === '/api/vesk/enroll'), []);
  assert.deepEqual(gw.messages.filter((m) => m.type === 'to_platform' || m.type === 'consent_result'), []);
  assert.deepEqual(fs.readdirSync(agent.dataDir).filter((n) => n.startsWith('vault')), []);
  assert.deepEqual(agent.journal(), ledgerBefore);
  // One log line tells of the refusals.
  const lines = agent.stderr.split('\n').filter((l) => l.includes('dashboard: refused a connection'));
  assert.equal(lines.length, 1, agent.stderr);
  assert.match(lines[0], /refused a connection from 127\.0\.0\.1:\d+ of uid 65534: it answers only uid 0$/);

  // The same requests of our own account are served. The approved read is answered before
  // the link it came on ends: a reply still on its way when the link closes is never sent.
  const served = (replies, from) => replies.forEach((r, i) => {
    const { method, path: route } = requests[from + i];
    assert.equal(r.status, 200, `${method} ${route}: ${JSON.stringify(r).slice(0, 300)}`);
  });
  const linkEnds = requests.findIndex((r) => r.path === '/api/pair');
  const ours = await runClient(agent.listen, requests.slice(0, linkEnds), { asNobody: false });
  served(ours, 0);
  const answered = await read;
  served(await runClient(agent.listen, requests.slice(linkEnds), { asNobody: false }), linkEnds);
  assert.equal(ours[2].body, 'only mine');
  assert.equal(fs.readFileSync(path.join(agent.workspace, 'out', 'planted.txt'), 'utf8'), 'from someone else');
  const policy = JSON.parse(fs.readFileSync(policyFile, 'utf8'));
  assert.deepEqual(policy.exec.allow.map((r) => r.program), ['pandoc']);
  assert.equal(gw.httpRequests.filter((r) => r.url === '/api/vesk/enroll').length, 1);
  assert.equal(answered.ok, true, answered.error);
  assert.equal(answered.data.content, 'only mine');
  assert.equal((await api.get('/api/status')).body.paused, true);
  await agent.entry((e) => e.action === 'consent.decision' && e.detail === q.id && e.decision === 'approved');
});

// Sends each POST of its list whole on a connection of its own, then closes that connection
// without waiting for an answer; prints the local ports it used.
const SEND_AND_CLOSE = `
const net = require('net');
const { listen, requests } = JSON.parse(process.argv[1]);
const [host, port] = listen.split(':');
const one = (r) => new Promise((resolve, reject) => {
  const body = JSON.stringify(r.body);
  const s = net.connect(Number(port), host, () => {
    ports.push(s.localPort);
    s.write('POST ' + r.path + ' HTTP/1.1\\r\\nHost: ' + listen + '\\r\\nContent-Type: application/json\\r\\n' +
      'Content-Length: ' + Buffer.byteLength(body) + '\\r\\nConnection: close\\r\\n\\r\\n' + body, () => {
      s.destroy();
      resolve();
    });
  });
  s.on('error', reject);
});
const ports = [];
(async () => {
  for (const r of requests) await one(r);
  process.stdout.write(JSON.stringify(ports));
})();`;

// The TCP state (two hex digits, as /proc/net/tcp shows it) of each socket whose own end is
// 127.0.0.1:`port`.
function tcpStates(port) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .map((l) => l.trim().split(/\s+/)).filter((f) => f[1] === local).map((f) => f[3]);
}

test('another account that sends whole requests and closes before the agent looks is refused', { timeout: 120000 }, async (t) => {
  const why = cannotSwitchToNobody();
  if (why) {
    t.skip(why);
    return;
  }
  const { agent } = await startLinkedAgent(t);
  const api = await dashboardApi(agent).ready();
  const policyFile = path.join(agent.dataDir, 'policy.json');
  const policyBefore = fs.existsSync(policyFile) ? fs.readFileSync(policyFile, 'utf8') : null;
  const ledgerBefore = agent.journal();

  // The agent is held while their requests arrive whole and their sockets are closed: when
  // it looks, each of their connections is an orphan of the kernel.
  agent.proc.kill('SIGSTOP');
  try {
    const ports = await new Promise((resolve, reject) => {
      execFile('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', SEND_AND_CLOSE,
        JSON.stringify({
          listen: agent.listen,
          requests: [
            { path: '/api/workspace/write', body: { path: 'out/planted.txt', content: 'from someone else' } },
            { path: '/api/policy', body: { program: 'pandoc', allow: true } },
            { path: '/api/pause', body: { action: 'pause' } },
          ],
        })], { cwd: '/', env: { PATH: process.env.PATH } }, (err, stdout, stderr) => {
        if (err) reject(new Error(`the client failed: ${err.message}\n${stderr}`));
        else resolve(JSON.parse(stdout));
      });
    });
    // Each of their sockets, closed, waits in FIN-WAIT-2 once the agent's kernel has
    // acknowledged its end: the kernel alone holds it now and shows it as uid 0's.
    assert.equal(ports.length, 3);
    await waitFor(() => ports.every((p) => tcpStates(p).includes('05')), 10000, 'their ends acknowledged');
  } finally {
    agent.proc.kill('SIGCONT');
  }
  // Connections are taken in the order they came: once ours is answered, theirs were judged.
  assert.equal((await api.get('/api/status')).body.paused, false);
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'out', 'planted.txt')));
  assert.equal(fs.existsSync(policyFile) ? fs.readFileSync(policyFile, 'utf8') : null, policyBefore);
  assert.deepEqual(agent.journal(), ledgerBefore);
  const refusals = () => agent.stderr.split('\n').filter((l) => l.includes('dashboard: refused a connection'));
  const lines = await waitFor(() => refusals().length && refusals(), 10000, 'the refusal logged');
  assert.equal(lines.length, 1, agent.stderr);
  assert.match(lines[0], /refused a connection from 127\.0\.0\.1:\d+: its owner is unknown \(the TCP socket from 127\.0\.0\.1:\d+ to 127\.0\.0\.1:\d+ has no owner: its program closed it\)$/);
});

// The answer to one GET of /api/status on a connection of its own: its status line, or ''
// when the connection closed with no answer.
function statusLine(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    s.on('data', (d) => (got += d));
    s.on('error', () => {});
    s.on('close', () => resolve(got.split('\r\n')[0]));
    s.once('connect', () => s.write('GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'));
  });
}

test('clients that stall inside a request body lose their slots; an upload that keeps sending does not', { timeout: 120000 }, async (t) => {
  // A fixed open-file limit: the cap is its full 256 connections.
  const { agent } = await startLinkedAgent(t, { wrap: ['prlimit', '--nofile=4096:4096', '--'] });
  const port = Number(agent.listen.split(':')[1]);
  await waitFor(async () => (await statusLine(port)) === 'HTTP/1.1 200 OK', 10000, 'the dashboard');
  await new Promise((r) => setTimeout(r, 600));  // that connection's linger ends

  // An upload that sends a piece every 2.5 seconds, 15 seconds in all.
  const pieces = ['one ', 'two ', 'three ', 'four ', 'five ', 'six'];
  const content = pieces.join('');
  const body = JSON.stringify({ path: 'out/slow.txt', content });
  const [upload] = await holdConnections(port, 1);
  let uploadReply = '';
  upload.on('data', (d) => (uploadReply += d));
  upload.write(`POST /api/workspace/write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n`);
  const split = body.indexOf(content);
  const chunks = [body.slice(0, split), ...pieces.slice(0, -1), pieces.at(-1) + body.slice(split + content.length)];
  const sending = (async () => {
    for (const c of chunks) {
      upload.write(c);
      await new Promise((r) => setTimeout(r, 2500));
    }
  })();

  // 256 clients stop inside their bodies: with the upload they fill every slot (the last one
  // is over the cap and closed at once).
  const stalled = await holdConnections(port, 256);
  for (const s of stalled) {
    s.write('POST /api/workspace/write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"path":"out/x');
  }
  const stalledAt = Date.now();
  await waitFor(() => stalled.some((s) => s.closedAt), 5000, 'the one over the cap closed');
  // The dashboard is shut meanwhile.
  assert.equal(await statusLine(port), '');
  t.diagnostic(`${stalled.filter((s) => s.closedAt).length} of the stalled clients were over the cap`);

  // They are dropped 10 seconds after their last byte, and the status answers again.
  await waitFor(() => stalled.every((s) => s.closedAt), 15000, 'the stalled bodies dropped');
  const freed = Math.max(...stalled.map((s) => s.closedAt)) - stalledAt;
  t.diagnostic(`the stalled bodies were dropped ${freed} ms after their last byte`);
  await waitFor(async () => (await statusLine(port)) === 'HTTP/1.1 200 OK', 5000, 'the status');

  // The upload went on all the while and was written whole.
  await sending;
  await waitFor(() => upload.closedAt, 10000, 'the upload answered');
  assert.match(uploadReply, /^HTTP\/1\.1 200 OK\r\n/);
  assert.equal(fs.readFileSync(path.join(agent.workspace, 'out', 'slow.txt'), 'utf8'), content);
});
