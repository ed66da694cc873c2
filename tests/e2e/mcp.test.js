// MCP as a local AI client uses it: the official SDK client starts `vesk --mcp` itself and
// talks to it over standard input and output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { Agent, VESK, cannotSwitchToNobody, consentApi, freePort, readJournal, startLinkedAgent, tempHome, waitFor } from './lib/harness.js';

const TOOLS = [
  'vesk_status', 'vesk_fs_list', 'vesk_fs_read', 'vesk_fs_write', 'vesk_exec', 'vesk_fs_search',
  'vesk_sysinfo', 'vesk_capabilities', 'vesk_video_plan', 'vesk_image_plan', 'vesk_transcribe_plan',
  'vesk_photoshop_plan', 'vesk_fs_stat',
];

const NO_WINDOW = 'refused: no Orvel Vesk window is open to ask you; start Orvel Vesk and retry';

// Starts `vesk --mcp` through the SDK's stdio transport and connects (initialize).
async function mcpClient(t, { home, listen }) {
  const transport = new StdioClientTransport({
    command: VESK,
    args: ['--mcp', '--listen', listen],
    env: { PATH: process.env.PATH, HOME: home },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'vesk-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, transport, stderr: () => stderr };
}

async function call(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  return { text: r.content[0].text, isError: r.isError };
}

test('without a running agent the tools act on the workspace and refuse what needs consent', async (t) => {
  const home = tempHome(t);
  // ls is allowed: only the missing window stops it.
  fs.mkdirSync(path.join(home, '.orvelvesk'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.orvelvesk', 'policy.json'), JSON.stringify({ exec: { allow: [{ program: 'ls' }] } }), { mode: 0o600 });
  const listen = `127.0.0.1:${await freePort()}`;
  const { client } = await mcpClient(t, { home, listen });

  assert.deepEqual(client.getServerVersion(), { name: 'orvel-vesk', version: '0.2.0-faza1' });
  assert.match(client.getInstructions(), /^Tools run on THIS machine/);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((x) => x.name), TOOLS);
  assert.deepEqual(tools[3].inputSchema.required, ['path', 'content']);

  const ws = path.join(home, 'OrvelVesk');
  fs.writeFileSync(path.join(ws, 'out', 'Notes.txt'), 'twelve bytes');
  const list = await call(client, 'vesk_fs_list', { path: 'out' });
  assert.equal(list.isError, false);
  assert.equal(list.text, `${ws}:\n  file  Notes.txt  12 bytes`);
  const stat = await call(client, 'vesk_fs_stat', { path: 'out/Notes.txt' });
  assert.equal(JSON.parse(stat.text).bytes, 12);
  const search = await call(client, 'vesk_fs_search', { query: '*.txt' });
  assert.match(search.text, /^1 match\(es\) for \*\.txt:\n {2}out\/Notes\.txt \(12 bytes, /);

  // Reads, writes and commands need a window that can ask: nothing is read, written or run.
  for (const [name, args] of [
    ['vesk_fs_read', { path: 'out/Notes.txt' }],
    ['vesk_fs_write', { path: 'out/new.txt', content: 'x' }],
    ['vesk_exec', { argv: ['ls'] }],
  ]) {
    assert.deepEqual(await call(client, name, args), { text: NO_WINDOW, isError: true }, name);
  }
  assert.ok(!fs.existsSync(path.join(ws, 'out', 'new.txt')));

  const status = await call(client, 'vesk_status');
  assert.equal(status.text, `Orvel Vesk is running on this machine.\nworkspace: ${ws}\njournal: hash chain verifies`);

  // This process holds the ledger: an agent started now stops at its journal step.
  const agent = new Agent({ home, gateway: 'ws://127.0.0.1:1/ws/vesk', listen: `127.0.0.1:${await freePort()}` }).start();
  const exit = await agent.exited;
  assert.equal(exit.code, 1);
  assert.match(agent.stderr, /journal: another Orvel Vesk process is already using this journal/);
  assert.ok(!readJournal(home).some((e) => e.action.startsWith('exec.') || e.action === 'mcp.write'));
});

test('closing standard input ends the server with status 0 and nothing written', async () => {
  const home = tempHome();
  try {
    const { spawnSync } = await import('node:child_process');
    const r = spawnSync(VESK, ['--mcp', '--listen', `127.0.0.1:${await freePort()}`], { env: { PATH: process.env.PATH, HOME: home }, input: '' });
    assert.equal(r.status, 0, String(r.stderr));
    assert.equal(String(r.stdout), '');
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// `vesk --mcp` driven line by line over raw stdio; `mapped()` tells whether a file whose
// name matches is mapped into the process once it has answered "initialize".
async function rawMcp(t, { home, listen, env = {} }) {
  const proc = spawn(VESK, ['--mcp', '--listen', listen], {
    env: { PATH: process.env.PATH, HOME: home, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  t.after(() => proc.kill('SIGKILL'));
  const exited = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal })));
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  const reply = async (id) => {
    await waitFor(() => out.split('\n').some((l) => l.startsWith(`{"jsonrpc":"2.0","id":${id},`)), 10000, `reply ${id}`);
    return JSON.parse(out.split('\n').find((l) => l.startsWith(`{"jsonrpc":"2.0","id":${id},`)));
  };
  proc.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } })}\n`);
  await reply(1);
  const maps = fs.readFileSync(`/proc/${proc.pid}/maps`, 'utf8');
  proc.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list', params: {} })}\n`);
  const tools = (await reply(2)).result.tools.map((x) => x.name);
  proc.stdin.end();
  return { mapped: (re) => re.test(maps), tools, exit: await exited };
}

test('the HTTP client is loaded only when something listens on the listen port', async (t) => {
  const home = tempHome(t);
  const libcurl = /\/libcurl\.so/;

  // Nothing listens: there is no agent, and nothing of the HTTP client is loaded.
  const idle = await rawMcp(t, { home, listen: `127.0.0.1:${await freePort()}` });
  assert.equal(idle.mapped(libcurl), false);
  assert.deepEqual(idle.tools, TOOLS);
  assert.deepEqual(idle.exit, { code: 0, signal: null });

  // This user's listener answers the status probe: the probe went through the HTTP client.
  const probes = [];
  const srv = http.createServer((req, res) => {
    probes.push(req.url);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{}\n');
  });
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  t.after(() => new Promise((r) => srv.close(r)));
  const listen = `127.0.0.1:${srv.address().port}`;
  const probed = await rawMcp(t, { home, listen });
  assert.equal(probed.mapped(libcurl), true);
  assert.deepEqual(probes, ['/api/status']);
  assert.deepEqual(probed.exit, { code: 0, signal: null });

  // An HTTP library that cannot be loaded: the probe finds no agent and the server serves.
  const libs = path.join(home, 'libs');
  fs.mkdirSync(libs);
  fs.writeFileSync(path.join(libs, 'libcurl.so.4'), '');
  const broken = await rawMcp(t, { home, listen, env: { LD_LIBRARY_PATH: libs } });
  assert.equal(broken.mapped(libcurl), false);
  assert.deepEqual(broken.tools, TOOLS);
  assert.deepEqual(broken.exit, { code: 0, signal: null });
  assert.deepEqual(probes, ['/api/status']);
});

// The forwarded operations as the user sees them: each is asked in the agent's dashboard
// and journalled by the agent.
async function checkForwarding(client, agent, consent) {
  const read = call(client, 'vesk_fs_read', { path: 'out/shared.txt' });
  await consent.decide((q) => q.kind === 'read' && q.path === 'out/shared.txt', true);
  assert.deepEqual(await read, { text: 'from the agent', isError: false });
  await agent.entry((e) => e.action === 'agent.read' && e.detail === 'out/shared.txt' && e.decision === 'approved');

  const write = call(client, 'vesk_fs_write', { path: 'out/mcp.txt', content: 'no' });
  await consent.decide((q) => q.kind === 'write' && q.path === 'out/mcp.txt', false);
  assert.deepEqual(await write, { text: 'refused: the user did not approve write on this machine', isError: true });
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'out', 'mcp.txt')));
  await agent.entry((e) => e.action === 'agent.write' && e.detail === 'out/mcp.txt' && e.decision === 'denied');
  assert.ok(!agent.journal().some((e) => e.action === 'mcp.write'));
}

// A stand-in address in front of the agent whose status route answers 200 and which passes
// every other request on unchanged.
async function statusShim(t, agent) {
  const srv = http.createServer(async (req, res) => {
    if (req.url === '/api/status') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{}\n');
      return;
    }
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const r = await fetch(`http://${agent.listen}${req.url}`, {
      method: req.method,
      headers: { 'Content-Type': req.headers['content-type'] || 'application/json' },
      body: req.method === 'POST' ? Buffer.concat(chunks) : undefined,
    });
    res.writeHead(r.status, { 'Content-Type': r.headers.get('content-type') || 'text/plain' });
    res.end(Buffer.from(await r.arrayBuffer()));
  });
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  t.after(() => new Promise((r) => srv.close(r)));
  return `127.0.0.1:${srv.address().port}`;
}

test('beside a running agent the ledger is read-only and the workspace tools go to the agent', async (t) => {
  const { agent } = await startLinkedAgent(t);
  const consent = await consentApi(agent);
  fs.writeFileSync(path.join(agent.workspace, 'out', 'shared.txt'), 'from the agent');
  // The probe counts only a 200 here as a running agent; anything else is a fault.
  assert.equal((await fetch(`http://${agent.listen}/api/status`)).status, 200);

  const { client, stderr } = await mcpClient(t, { home: agent.home, listen: agent.listen });
  await waitFor(() => /serving this MCP client read-only \(another Orvel Vesk process is already using this journal\); writes are delegated to the running device/.test(stderr()), 10000, 'the read-only warning');
  await checkForwarding(client, agent, consent);
  // The report tools answer whatever the ledger's state.
  const status = await call(client, 'vesk_status');
  assert.match(status.text, /\njournal: hash chain verifies$/);
});

// A run that no answer could let through is refused before the user is asked: the allow-list
// cannot be used, whatever it lists.
test('a run refused for an allow-list that cannot be used: no question, one "refused:", and the ledger says the list was not used', async (t) => {
  const { agent } = await startLinkedAgent(t, { policy: [{ program: 'echo' }] });
  const consent = await consentApi(agent);
  const policy = path.join(agent.dataDir, 'policy.json');
  const { client } = await mcpClient(t, { home: agent.home, listen: agent.listen });
  const echo = execFileSync('which', ['echo'], { encoding: 'utf8' }).trim();
  const spoilers = [
    ['invalid JSON', () => fs.writeFileSync(policy, '{"exec": {"allow": [')],
    ['others may write it', () => fs.chmodSync(policy, 0o666)],
  ];
  for (const [what, spoil] of spoilers) {
    spoil();
    const before = agent.journal().length;
    let result;
    const run = call(client, 'vesk_exec', { argv: ['echo', 'hi'] }).then((r) => (result = r));
    // A question asked is answered no, so that the run ends either way.
    const asked = await waitFor(async () => result || (await consent.pending()).find((q) => q.kind === 'exec'), 20000, what);
    if (!result) await consent.answer(asked, false);
    await run;
    assert.equal(result, asked, `${what}: the user was asked`);
    assert.equal(result.isError, true, what);
    assert.match(result.text, new RegExp(`^Orvel Vesk refused: the allow-list ${policy} is not used: `), what);
    assert.equal(result.text.split('refused:').length, 2, `${what}: ${result.text}`);
    const entries = agent.journal().slice(before).filter((e) => e.action.startsWith('exec.'))
      .map((e) => [e.action, e.action === 'exec.refused' ? `${e.detail}|${e.decision}` : e.decision]);
    assert.deepEqual(entries, [['exec.policy_error', 'deny-all'], ['exec.refused', `${echo}|allow-list not used`]], what);
    fs.writeFileSync(policy, JSON.stringify({ exec: { allow: [{ program: 'echo' }] } }), { mode: 0o600 });
    fs.chmodSync(policy, 0o600);
  }
});

// Results far larger than the SDK client's 10 MiB line: each is cut to fit, with the note at
// the end, and the client stays connected.
test('large forwarded results are cut to fit one line and the client stays connected', async (t) => {
  const { agent } = await startLinkedAgent(t, { policy: [{ program: 'sh', max_runtime_sec: 60, max_output_bytes: 4194304 }] });
  const consent = await consentApi(agent);
  assert.equal((await fetch(`http://${agent.listen}/api/status`)).status, 200);
  const out = path.join(agent.workspace, 'out');
  fs.writeFileSync(path.join(out, 'big.txt'), 'line of text\n'.repeat(20_000_000 / 13 + 1).slice(0, 20_000_000));
  // About 44,000 names of 240 bytes: a listing of more than 10 MiB.
  const many = path.join(out, 'many');
  fs.mkdirSync(many);
  for (let i = 0; i < 44_000; i++) fs.writeFileSync(path.join(many, `${String(i).padStart(6, '0')}${'n'.repeat(234)}`), '');

  const { client } = await mcpClient(t, { home: agent.home, listen: agent.listen });
  const approve = async (pending, pred) => {
    await consent.decide(pred, true, 60000);
    return pending;
  };
  const cut = (text) => {
    const m = /\n\[truncated at (\d+) bytes\]$/.exec(text);
    assert.ok(m, `no note at the end of ${text.slice(-80)}`);
    return Number(m[1]);
  };
  const checks = [
    ['a 20 MB read with max_bytes 30,000,000', 'vesk_fs_read', { path: 'out/big.txt', max_bytes: 30_000_000 }, (q) => q.path === 'out/big.txt',
      (text, kept) => assert.ok(text.startsWith('line of text\nline of text\n') && kept > 7_000_000 && kept < 8_388_608, `kept ${kept}`)],
    ['a listing over 10 MiB', 'vesk_fs_list', { path: 'out/many' }, (q) => q.path === 'out/many',
      (text) => assert.ok(text.startsWith(`${agent.workspace}:\n  file  000000n`), text.slice(0, 80))],
    ['4 MiB of NUL bytes on each stream', 'vesk_exec', { argv: ['sh', '-c', 'head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2'] }, (q) => q.path === 'sh',
      (text, kept) => assert.ok(text.startsWith('exit 0 in ') && text.includes('\n--- stdout ---\n\0\0\0') && kept > 1_000_000, text.slice(0, 80))],
  ];
  for (const [what, name, args, pred, check] of checks) {
    const r = await approve(client.callTool({ name, arguments: args }, undefined, { timeout: 120000 }), pred);
    const { text } = (await r).content[0];
    check(text, cut(text));
    // Still connected: the next request is answered.
    assert.match((await call(client, 'vesk_status')).text, /^Orvel Vesk is running on this machine\./, what);
  }
});

test('a client whose listen address answers the status probe forwards to the agent behind it', async (t) => {
  const { agent } = await startLinkedAgent(t);
  const consent = await consentApi(agent);
  fs.writeFileSync(path.join(agent.workspace, 'out', 'shared.txt'), 'from the agent');
  const listen = await statusShim(t, agent);
  const { client } = await mcpClient(t, { home: agent.home, listen });
  await checkForwarding(client, agent, consent);
});

test('plan tools answer with the plan as JSON and run nothing', async (t) => {
  const home = tempHome(t);
  const { client } = await mcpClient(t, { home, listen: `127.0.0.1:${await freePort()}` });
  const ws = path.join(home, 'OrvelVesk');

  const ps = await call(client, 'vesk_photoshop_plan', { source: 'raw/in.jpg', output: 'out/edit.jsx', grayscale: true });
  assert.equal(ps.isError, false, ps.text);
  const recipe = JSON.parse(ps.text);
  assert.deepEqual(Object.keys(recipe), ['output', 'save_as', 'script', 'steps']);
  assert.equal(recipe.output, path.join(ws, 'out', 'edit.jsx'));
  assert.ok(!fs.existsSync(recipe.output));

  fs.writeFileSync(path.join(ws, 'raw', 'talk.json'), JSON.stringify({
    transcription: [
      { offsets: { from: 0, to: 1000 }, text: 'hello' },
      { offsets: { from: 1000, to: 2000 }, text: 'um' },
      { offsets: { from: 2000, to: 3000 }, text: 'world' },
    ],
  }));
  const video = await call(client, 'vesk_video_plan', {
    source: 'raw/talk.mp4', transcript: 'raw/talk.json', output: 'out/cut.mp4', fillers: ['um'],
  });
  assert.equal(video.isError, false, video.text);
  const plan = JSON.parse(video.text);
  assert.equal(plan.cues_total, 3);
  assert.equal(plan.dropped_fillers, 1);
  assert.equal(plan.argv[0], 'ffmpeg');
  assert.ok(!fs.existsSync(path.join(ws, 'out', 'cut.mp4')));

  const refused = await call(client, 'vesk_image_plan', { source: '../x.png', output: 'out/x.png', grayscale: true });
  assert.equal(refused.isError, true);
  assert.match(refused.text, /^(no image engine is installed AND allowed|image plan refused: )/);
});

// A listener of another local user: it takes connections only after a delay, so the check
// runs while the connection is still waiting to be accepted, and it reports every byte it
// receives on standard output.
const STUB = `
use IO::Socket::INET;
$| = 1;
my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => $ARGV[0], Listen => 16, ReuseAddr => 1) or die "listen: $!";
print "listening\\n";
while (1) {
  sleep 1;
  my $c = $s->accept or next;
  my $got = '';
  $c->blocking(0);
  for (1 .. 20) { my $n = sysread($c, my $buf, 65536); $got .= $buf if $n; last if defined $n && $n == 0; select(undef, undef, undef, 0.05); }
  print 'received ', length($got), " bytes\\n";
  syswrite($c, "HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: 34\\r\\nConnection: close\\r\\n\\r\\n{\\"ok\\":true,\\"bytes\\":16,\\"path\\":\\"x\\"}");
  close $c;
}`;

function asNobody(t, port) {
  const proc = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', 'perl', '-e', STUB, String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (out += d));
  t.after(() => proc.kill('SIGKILL'));
  return { output: () => out, listening: waitFor(() => out.includes('listening'), 10000, 'the stub as nobody') };
}

test("another user's listener on the listen address gets nothing", async (t) => {
  const why = cannotSwitchToNobody();
  if (why) {
    t.skip(why);
    return;
  }
  // The probe: nobody's listener answers 200 to anything, yet it is no agent of ours.
  const home = tempHome(t);
  fs.mkdirSync(path.join(home, 'OrvelVesk', 'out'), { recursive: true });
  const port = await freePort();
  const stub = asNobody(t, port);
  await stub.listening;
  const { client } = await mcpClient(t, { home, listen: `127.0.0.1:${port}` });
  assert.deepEqual(await call(client, 'vesk_fs_write', { path: 'out/x.txt', content: 'secret content!!' }), { text: NO_WINDOW, isError: true });
  // The probe connected, and sent nothing.
  await waitFor(() => stub.output().includes('received 0 bytes'), 10000, 'the probe at the stub');
  assert.doesNotMatch(stub.output(), /received [1-9]/);
  await client.close();

  // A listener that changed hands after the probe: the forwarded write sends nothing.
  const port2 = await freePort();
  const ours = http.createServer((req, res) => res.writeHead(200).end('{}'));
  ours.listen(port2, '127.0.0.1');
  await once(ours, 'listening');
  const second = await mcpClient(t, { home: tempHome(t), listen: `127.0.0.1:${port2}` });
  await new Promise((r) => ours.close(r));
  ours.closeAllConnections();
  const theirs = asNobody(t, port2);
  await theirs.listening;
  assert.deepEqual(await call(second.client, 'vesk_fs_write', { path: 'out/x.txt', content: 'secret content!!' }), {
    text: `could not reach Orvel Vesk: the listener at 127.0.0.1:${port2} does not belong to this user`,
    isError: true,
  });
  await waitFor(() => theirs.output().includes('received 0 bytes'), 10000, 'the write at the stub');
  assert.doesNotMatch(theirs.output(), /received [1-9]/);
});

test('a redirect from the agent address is not followed', async (t) => {
  const elsewhere = [];
  const target = http.createServer((req, res) => {
    elsewhere.push(req.url);
    res.writeHead(200).end('{"ok":true,"bytes":16,"path":"x"}');
  });
  target.listen(0, '127.0.0.1');
  await once(target, 'listening');
  t.after(() => new Promise((r) => target.close(r)));
  const agent = http.createServer((req, res) => {
    if (req.url === '/api/status') return res.writeHead(200).end('{}');
    res.writeHead(307, { Location: `http://127.0.0.1:${target.address().port}/api/agent` }).end();
  });
  agent.listen(0, '127.0.0.1');
  await once(agent, 'listening');
  t.after(() => new Promise((r) => agent.close(r)));
  const home = tempHome(t);
  const { client } = await mcpClient(t, { home, listen: `127.0.0.1:${agent.address().port}` });
  const r = await call(client, 'vesk_fs_write', { path: 'out/x.txt', content: 'secret content!!' });
  assert.equal(r.isError, true);
  assert.match(r.text, /^Orvel Vesk answered with something unreadable: /);
  assert.deepEqual(elsewhere, []);
});
