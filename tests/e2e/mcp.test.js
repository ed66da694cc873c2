// MCP as a local AI client uses it: the official SDK client starts `vesk --mcp` itself and
// talks to it over standard input and output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { Agent, VESK, consentApi, freePort, startLinkedAgent, tempHome, waitFor } from './lib/harness.js';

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

function journal(home) {
  const file = path.join(home, '.orvelvesk', 'journal.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}

test('without a running agent the tools act on the workspace and refuse what needs consent', async (t) => {
  const home = tempHome();
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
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
  assert.ok(!journal(home).some((e) => e.action.startsWith('exec.') || e.action === 'mcp.write'));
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
  const consent = await waitFor(() => consentApi(agent), 10000, 'the dashboard');
  fs.writeFileSync(path.join(agent.workspace, 'out', 'shared.txt'), 'from the agent');
  const statusRoute = (await fetch(`http://${agent.listen}/api/status`)).status;

  const { client, stderr } = await mcpClient(t, { home: agent.home, listen: agent.listen });
  await waitFor(() => /serving this MCP client read-only \(another Orvel Vesk process is already using this journal\); writes are delegated to the running device/.test(stderr()), 10000, 'the read-only warning');

  if (statusRoute === 200) {
    await checkForwarding(client, agent, consent);
  } else {
    // The agent's status route does not answer 200, so the probe finds no agent; the ledger
    // belongs to the agent, so this process may not act on the workspace itself either.
    t.diagnostic(`/api/status answered ${statusRoute}: forwarding is refused`);
    const read = await call(client, 'vesk_fs_read', { path: 'out/shared.txt' });
    assert.equal(read.isError, true);
    assert.equal(read.text, `no Orvel Vesk device is answering at ${agent.listen}, so nothing was read, written or run. ` +
      'Start Orvel Vesk, or start this client with --listen set to the address of the device that is already running.');
    assert.equal((await consent.pending()).length, 0);
  }
  // The report tools answer whatever the ledger's state.
  const status = await call(client, 'vesk_status');
  assert.match(status.text, /\njournal: hash chain verifies$/);
});

test('a client whose listen address answers the status probe forwards to the agent behind it', async (t) => {
  const { agent } = await startLinkedAgent(t);
  const consent = await waitFor(() => consentApi(agent), 10000, 'the dashboard');
  fs.writeFileSync(path.join(agent.workspace, 'out', 'shared.txt'), 'from the agent');
  const listen = await statusShim(t, agent);
  const { client } = await mcpClient(t, { home: agent.home, listen });
  await checkForwarding(client, agent, consent);
});

test('plan tools answer with the plan as JSON and run nothing', async (t) => {
  const home = tempHome();
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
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
