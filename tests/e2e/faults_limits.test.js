// Limits that keep hostile or careless peers from taking the agent down, against the real
// binary: link messages nested far too deep (in the AddressSanitizer build), descriptor
// exhaustion through idle dashboard connections under a small open-file limit, and the
// temporary files that saves cut short by kill -9 leave in the data directory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Agent, VESK, dashboardApi, freePort, holdConnections, startLinkedAgent, tempHome, waitFor } from './lib/harness.js';

// The AddressSanitizer build of the agent; `make test` builds it (VESK_ASAN_BIN names another).
const ASAN = process.env.VESK_ASAN_BIN || path.resolve('../../build/asan/vesk');
const NO_ASAN = !fs.existsSync(ASAN) &&
  `no AddressSanitizer build at ${ASAN}: build it with "make build-asan" or name one in VESK_ASAN_BIN`;

const objects = (n, inner) => '{"a":'.repeat(n) + inner + '}'.repeat(n);
const arrays = (n, inner) => '['.repeat(n) + inner + ']'.repeat(n);
const LIMIT = 1000;

// Each message of the table, built around a value nested `n` levels deep; the message object
// itself is one level, and so is each object that holds the value.
const DEEP = [
  {
    what: 'job.submit whose job is 100,000 objects deep',
    depth: 100000,
    build: (id, n) => `{"type":"job.submit","id":"${id}","job":${objects(n - 1, '1')}}`,
  },
  {
    what: 'job.submit whose plan is 1,000,000 arrays deep',
    depth: 1000000,
    build: (id, n) => `{"type":"job.submit","id":"${id}","job":{"id":"j-${id}","plan":${arrays(n - 2, '1')}}}`,
  },
  {
    what: 'tool_call whose argv is 1,000,000 arrays deep',
    depth: 1000000,
    build: (id, n) =>
      `{"type":"tool_call","id":"${id}","capability":"exec.sandboxed","args":{"argv":${arrays(n - 2, '"echo"')}}}`,
  },
  {
    what: 'reply whose data is 100,000 objects deep',
    depth: 100000,
    build: (id, n) => `{"type":"reply","ok":true,"detail":"${id}","data":${objects(n - 1, '1')}}`,
  },
];

const depthOf = (text) => {
  let depth = 0;
  let max = 0;
  for (const c of text) {
    if (c === '[' || c === '{') max = Math.max(max, ++depth);
    else if (c === ']' || c === '}') depth--;
  }
  return max;
};

test('deep link messages are dropped at decoding and those at the limit are served, in the ASan build', { skip: NO_ASAN, timeout: 240000 }, async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { bin: ASAN });
  const alive = async (id) => {
    const reply = await gw.request({ type: 'fs_stat', id, path: '' }, 20000);
    assert.equal(reply.ok, true, `the agent answers after ${id}`);
  };

  // Far too deep: dropped with a log line, nothing answered or journalled, the agent lives.
  for (const [i, m] of DEEP.entries()) {
    const text = m.build(`deep${i}`, m.depth);
    assert.equal(depthOf(text), m.depth, m.what);
    assert.ok(text.length < 2097152, `${m.what} fits the frame limit`);
    const entries = agent.journal().length;
    gw.send(text);
    await waitFor(() => agent.stderr.includes(`dropped an inbound message of ${text.length} bytes: invalid JSON: nesting deeper than 1000 levels`),
      20000, `the log line for ${m.what}`);
    await alive(`after-deep${i}`);
    assert.equal(gw.messages.filter((r) => r.id === `deep${i}`).length, 0, m.what);
    assert.equal(agent.journal().length, entries, `${m.what} is not journalled`);
  }

  // One level over the limit is dropped too; at the limit every message is copied, handled,
  // answered, rendered and journalled on the agent's own threads.
  for (const [i, m] of DEEP.entries()) {
    gw.send(m.build(`over${i}`, LIMIT + 1));
    await waitFor(() => agent.stderr.split('nesting deeper than 1000 levels').length - 1 === DEEP.length + i + 1,
      20000, `the log line for ${m.what} at ${LIMIT + 1} levels`);
  }
  const submit = await gw.request({ type: 'job.submit', id: 'lim0', job: JSON.parse(DEEP[0].build('x', LIMIT)).job }, 20000);
  assert.equal(submit.ok, false);
  const plan = await gw.request(JSON.parse(DEEP[1].build('lim1', LIMIT)), 20000);
  assert.equal(plan.ok, false);
  assert.equal(depthOf(DEEP[2].build('lim2', LIMIT)), LIMIT);
  gw.send(DEEP[2].build('lim2', LIMIT));
  const run = await gw.reply('lim2', 20000);
  assert.equal(run.ok, false, 'an argv of no texts is refused by the runner');
  gw.send(DEEP[3].build('lim3', LIMIT));
  const receipt = await agent.entry((e) => e.action === 'platform.receipt', 20000, 'the receipt entry');
  assert.equal(receipt.detail, 'map[a:'.repeat(LIMIT - 1) + '1' + ']'.repeat(LIMIT - 1));
  assert.equal(receipt.decision, 'ok');
  await alive('after-limit');
  assert.doesNotMatch(agent.stderr, /AddressSanitizer|runtime error/);
  assert.equal(agent.proc.exitCode, null);
});

test('JSON files and dashboard bodies nested deeper than the limit are refused like any invalid JSON', async (t) => {
  const home = tempHome(t);
  const dataDir = path.join(home, '.orvelvesk');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const run = (args) => spawnSync(VESK, args, { env: { PATH: process.env.PATH, HOME: home, TMPDIR: home }, encoding: 'utf8', timeout: 30000 });

  // The settings file: a fatal start-up error.
  fs.writeFileSync(path.join(dataDir, 'config.json'), `{"x":${arrays(LIMIT, '1')}}`, { mode: 0o600 });
  const started = run(['--no-tray', '--doctor']);
  assert.equal(started.status, 1);
  assert.match(started.stderr, new RegExp(`config: ${path.join(dataDir, 'config.json')}: invalid JSON: nesting deeper than 1000 ` +
    'levels; correct it, or move it aside: mv -T '));
  fs.rmSync(path.join(dataDir, 'config.json'));

  // Job records: one nested deeper than the limit is skipped like a damaged one.
  fs.mkdirSync(path.join(dataDir, 'jobs'), { mode: 0o700 });
  const record = (id, n) => `{"id":"${id}","state":"done","created_at_unix":1,"x":${objects(n - 1, '1')}}`;
  fs.writeFileSync(path.join(dataDir, 'jobs', 'jlimit.json'), record('jlimit', LIMIT), { mode: 0o600 });
  fs.writeFileSync(path.join(dataDir, 'jobs', 'jdeep.json'), record('jdeep', LIMIT + 1), { mode: 0o600 });

  // The allow-list: read as deny-all, with the warning.
  fs.writeFileSync(path.join(dataDir, 'policy.json'), `{"exec":{"allow":[${arrays(LIMIT, '1')}]}}`, { mode: 0o600 });
  const agent = new Agent({ home, listen: `127.0.0.1:${await freePort()}`, args: ['--gateway', 'ws://127.0.0.1:9/ws'] });
  agent.start();
  t.after(() => agent.stop());
  const api = await dashboardApi(agent).ready(20000);
  assert.match(agent.stderr, /warning: could not read capability policy \(invalid JSON: nesting deeper than 1000 levels\); treating as deny-all/);

  // A dashboard body: 400 "bad request", one level less is served.
  const post = (body) => fetch(`http://${agent.listen}/api/pause`, { method: 'POST', body });
  const over = await post(`{"action":"status","x":${objects(LIMIT, '1')}}`);
  assert.equal(over.status, 400);
  assert.equal(await over.text(), 'bad request\n');
  const at = await post(`{"action":"status","x":${objects(LIMIT - 1, '1')}}`);
  assert.equal(at.status, 200);
  assert.equal((await api.get('/api/status')).status, 200);
  const activity = await api.get('/api/activity');
  assert.deepEqual(activity.body.jobs.map((j) => j.id), ['jlimit']);
});

// The status of one GET of /api/status on a connection of its own that closes after it (0
// when nothing answered).
function statusOnce(listen) {
  const [host, port] = listen.split(':');
  return new Promise((resolve) => {
    const req = http.get({ host, port, path: '/api/status', agent: false, headers: { Connection: 'close' } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(0));
  });
}

test('under an open-file limit of 256, idle dashboard connections cannot starve the agent', { timeout: 120000 }, async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { wrap: ['prlimit', '--nofile=256:256', '--'] });
  const port = Number(agent.listen.split(':')[1]);
  await waitFor(async () => (await statusOnce(agent.listen)) === 200, 20000, 'the dashboard');
  await new Promise((r) => setTimeout(r, 600));  // that connection's linger ends
  const limits = fs.readFileSync(`/proc/${agent.proc.pid}/limits`, 'utf8');
  assert.match(limits, /Max open files\s+256\s+256/);

  // A request head that stalls half-way, then 400 idle connections: a quarter of the limit,
  // 64, are kept (the stalled one among them), the rest are closed at once.
  const [stalled] = await holdConnections(port, 1);
  stalled.write('GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n');
  const stalledAt = Date.now();
  const idle = await holdConnections(port, 400);
  await waitFor(() => idle.filter((s) => s.closedAt).length >= 400 - 63, 5000, 'connections over the cap closed');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(idle.filter((s) => !s.closedAt).length, 63, 'the cap holds 64 connections');
  assert.ok(idle.every((s) => !s.closedAt || s.closedAt - stalledAt < 5000), 'over the cap is closed at once');

  // Meanwhile the link is served, and every answered request has its ledger entry.
  const ids = [];
  for (let i = 0; i < 20; i++) {
    const id = `q${i}`;
    ids.push(id);
    gw.send(i % 2 ? { type: 'fs_search', id, query: `needle${i}` } : { type: 'fs_list', id, path: '' });
  }
  for (const id of ids) assert.equal((await gw.reply(id, 20000)).ok, true, id);
  const journal = agent.journal();
  for (let i = 1; i < 20; i += 2) {
    assert.ok(journal.find((e) => e.action === 'workspace.search' && e.detail === `needle${i}` && e.decision === '0 matches'), `q${i}`);
  }
  assert.equal(journal.filter((e) => e.action === 'workspace.list').length, 10);
  assert.doesNotMatch(agent.stderr, /journal: cannot/);

  // The stalled head and the idle connections are closed 10 seconds after they began to wait.
  await waitFor(() => stalled.closedAt, 15000, 'the stalled head closed');
  const waited = stalled.closedAt - stalledAt;
  assert.ok(waited >= 9500 && waited < 13000, `closed after ${waited} ms`);
  t.diagnostic(`the stalled head was closed after ${waited} ms`);
  await waitFor(() => idle.every((s) => s.closedAt), 5000, 'the idle connections closed');
  assert.equal(await statusOnce(agent.listen), 200);

  // A head that arrives in pieces, slowly but within the 10 seconds, is served.
  const [slow] = await holdConnections(port, 1);
  let answer = '';
  slow.on('data', (d) => { answer += d; });
  for (const piece of ['GET /api/sta', 'tus HTTP/1.1\r\nHost: 127.0.0.1\r\n', 'Connection: close\r\n\r\n']) {
    slow.write(piece);
    await new Promise((r) => setTimeout(r, 1500));
  }
  await waitFor(() => slow.closedAt, 5000, 'the slow request answered');
  assert.match(answer, /^HTTP\/1\.1 200 OK\r\n/);
});

test('programs the agent starts get the open-file limit it was started with', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, {
    wrap: ['prlimit', '--nofile=300:2048', '--'],
    policy: [{ program: 'sh', max_runtime_sec: 30 }],
  });
  const limits = fs.readFileSync(`/proc/${agent.proc.pid}/limits`, 'utf8');
  assert.match(limits, /Max open files\s+2048\s+2048/, 'the agent raised its own soft limit');
  const reply = await gw.request({
    type: 'tool_call', id: 't1', capability: 'exec.sandboxed', args: { argv: ['sh', '-c', 'ulimit -Sn; ulimit -Hn'] },
  }, 30000);
  assert.equal(reply.ok, true, reply.error);
  assert.equal(reply.data.stdout, '300\n2048\n');
});

test('the holder of the ledger lock removes temporary files of saves cut short, and an MCP launch never does', async (t) => {
  const home = tempHome(t);
  const dataDir = path.join(home, '.orvelvesk');
  fs.mkdirSync(path.join(dataDir, 'jobs'), { recursive: true, mode: 0o700 });
  const old = (Date.now() - 120000) / 1000;
  const files = {
    stale: ['.config.json.tmp-0123456789ab', '.device.key.aB3dE9', 'vault.key.Zz09aQ.tmp', '.policy-4128812.tmp',
      'jobs/j1.json.00112233aabbccdd.tmp'],
    fresh: ['.config.json.tmp-fresh', 'jobs/j2.json.0123.tmp'],
    other: ['notes.tmp', '.config.json.bak', 'vault.key.tmp', 'jobs/j3.json.bak'],
  };
  for (const [kind, names] of Object.entries(files)) {
    for (const name of names) {
      const file = path.join(dataDir, name);
      fs.writeFileSync(file, 'partial', { mode: 0o600 });
      if (kind !== 'fresh') fs.utimesSync(file, old, old);
    }
  }
  const present = () => Object.values(files).flat().filter((n) => fs.existsSync(path.join(dataDir, n)));

  // An MCP launch, here the holder of the lock, leaves them all.
  const listen = `127.0.0.1:${await freePort()}`;
  const mcp = spawn(VESK, ['--mcp', '--listen', listen], {
    env: { PATH: process.env.PATH, HOME: home, TMPDIR: home }, stdio: ['pipe', 'pipe', 'pipe'],
  });
  mcp.stdin.end('{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
  const [code] = await once(mcp, 'exit');
  assert.equal(code, 0);
  assert.deepEqual(present(), Object.values(files).flat());

  // The agent removes the stale ones at start, and only those.
  const agent = new Agent({ home, listen, args: ['--gateway', 'ws://127.0.0.1:9/ws'] });
  agent.start();
  t.after(() => agent.stop());
  await dashboardApi(agent).ready(20000);
  assert.deepEqual(present(), [...files.fresh, ...files.other]);
  for (const name of files.stale) assert.match(agent.stderr, new RegExp(`removed a stale temporary file: .*${name.split('/').pop().replace(/\./g, '\\.')}`));
});
