// The agent's own folders inside the workspace are known by what they are, not by their
// names: nothing that the platform, a local AI client or the dashboard writes lands in the job
// snapshot folder, where a later undo would put it back over the user's files as a copy of
// theirs; and the data directory, inside a workspace that is the home, stays out of reach
// after the user renamed it while the agent runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { VESK, consentApi, dashboardApi, freePort, startLinkedAgent, tempHome } from './lib/harness.js';

const NO_WINDOW = 'refused: no Orvel Vesk window is open to ask you; start Orvel Vesk and retry';

// Answers yes to every question on `p` until `reply` (a promise) settles; gives the reply.
async function approving(consent, p, reply) {
  let settled = false;
  const done = reply.finally(() => { settled = true; }).catch(() => {});
  while (!settled) {
    const q = (await consent.pending()).find((x) => x.path === p);
    if (q) await consent.answer(q, true);
    await Promise.race([done, new Promise((r) => setTimeout(r, 50))]);
  }
  return reply;
}

// Starts `vesk --mcp` in `home` for a client at `listen` (a running agent's address, or one
// where none answers) and connects.
async function mcpClient(t, home, listen) {
  const transport = new StdioClientTransport({ command: VESK, args: ['--mcp', '--listen', listen], env: { PATH: process.env.PATH, HOME: home } });
  const client = new Client({ name: 'vesk-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return async (p, content) => {
    const r = await client.callTool({ name: 'vesk_fs_write', arguments: { path: p, content } });
    return r.isError ? r.content[0].text : null;
  };
}

// Each way in which something asks to write a workspace file: `start` gives the workspace and
// `write`, which answers yes to any question the write raises and gives the refusal, or null
// when it was written; `asked`, the paths the agent's consent gate was asked about;
// `refusal`, how the way shows the workspace's refusal R; `journalled`, the ledger entry of
// a refused path p ("action|detail|decision"), if any.
const linked = async (t, write) => {
  const { gw, agent } = await startLinkedAgent(t);
  const consent = await consentApi(agent);
  const api = dashboardApi(agent);
  const asked = async () => {
    const { body } = await api.get('/api/consent');
    return [...body.history, ...body.pending].map((q) => q.path);
  };
  return { ws: agent.workspace, agent, asked, write: (p, content) => write({ gw, agent, consent, api, t }, p, content) };
};
const CHANNELS = [
  {
    name: 'the platform (fs_write)',
    start: (t) => linked(t, async ({ gw, consent }, p, content) => {
      const r = await approving(consent, p, gw.request({ type: 'fs_write', id: `w-${p}`, path: p, content, timeout_ms: 30000 }, 30000));
      return r.ok ? null : r.error;
    }),
    refusal: (R) => R,
    journalled: (p, R) => `workspace.write|${p}|${R}`,
  },
  {
    name: 'the platform (image_script)',
    start: (t) => linked(t, async ({ gw, consent }, p) => {
      const r = await approving(consent, p, gw.request({ type: 'image_script', id: `i-${p}`, source: 'photos/cat.png', output: p, rotate: 90, timeout_ms: 30000 }, 30000));
      return r.ok ? null : r.error;
    }),
    refusal: (R) => R,
    journalled: (p, R) => `image.script|photos/cat.png|${R}`,
  },
  {
    name: 'a local AI client through the running agent (vesk_fs_write)',
    start: async (t) => {
      let client;
      const ctx = await linked(t, ({ consent }, p, content) => approving(consent, p, client(p, content)));
      client = await mcpClient(t, ctx.agent.home, ctx.agent.listen);
      return ctx;
    },
    refusal: (R) => `Orvel Vesk refused: ${R.slice('refused: '.length)}`,
    journalled: (p) => `agent.write|${p}|refused`,
  },
  {
    name: 'a local AI client with no agent running (vesk_fs_write)',
    start: async (t) => {
      const home = tempHome(t);
      const write = await mcpClient(t, home, `127.0.0.1:${await freePort()}`);
      return { ws: path.join(home, 'OrvelVesk'), asked: async () => [], write };
    },
    refusal: (R) => R,
    // Its one question goes to a hook that refuses: there is no window to ask in.
    written: NO_WINDOW,
  },
  {
    name: 'the dashboard',
    start: (t) => linked(t, async ({ api }, p, content) => (await api.post('/api/workspace/write', { path: p, content })).body.error ?? null),
    refusal: (R) => R,
  },
];

for (const c of CHANNELS) {
  test(`a write into the job snapshot folder from ${c.name} is refused before anyone is asked, as named or through a link`, async (t) => {
    const ctx = await c.start(t);
    const { ws } = ctx;
    // Names a recipe may have too.
    const copy = path.join(ws, '.vesk-snapshots', 'j1', 'out', 'report.jsx');
    fs.mkdirSync(path.dirname(copy), { recursive: true, mode: 0o700 });
    fs.writeFileSync(copy, "the user's\n");
    fs.symlinkSync('.vesk-snapshots', path.join(ws, 'snaps'));
    const R = `refused: ${ws}/.vesk-snapshots holds job snapshots and is never writable; write under ${ws}/out instead`;
    const refused = ['.vesk-snapshots/j1/out/report.jsx', 'snaps/j1/out/report.jsx', 'snaps/j2/new.jsx', './.vesk-snapshots/j3/x.jsx'];
    for (const p of refused) assert.equal(await ctx.write(p, 'planted\n'), c.refusal(R), p);
    assert.deepEqual(await ctx.asked(), []);
    assert.equal(fs.readFileSync(copy, 'utf8'), "the user's\n");
    assert.deepEqual(fs.readdirSync(path.join(ws, '.vesk-snapshots')), ['j1']);
    if (c.journalled) {
      const entries = ctx.agent.journal().map((e) => `${e.action}|${e.detail}|${e.decision}`);
      for (const p of refused) assert.ok(entries.includes(c.journalled(p, R)), `${c.journalled(p, R)} in\n${entries.join('\n')}`);
    }
    // Elsewhere the same write is asked for, where it is asked at all, and goes through.
    assert.equal(await ctx.write('out/report.jsx', 'kept\n'), c.written ?? null);
    assert.equal(fs.existsSync(path.join(ws, 'out', 'report.jsx')), !c.written);
    const asked = await ctx.asked();
    assert.ok(asked.length === 0 || asked.join() === 'out/report.jsx', asked.join());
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

// A home that is a folder of the workspace, renamed while the agent runs and a link of the
// user's put under its old name (mv home home2; ln -s home2 home): the data directory in it
// stays out of reach by its new name and through the link; the user's own files beside it
// are read both ways.
test('the data directory, its home renamed and a link put in its place: out of reach by either name', async (t) => {
  const ws = fs.realpathSync(tempHome());
  const home = path.join(ws, 'home');
  fs.mkdirSync(home, { mode: 0o700 });
  const { gw, agent } = await startLinkedAgent(t, { home, args: ['--workspace', ws] });
  t.after(() => fs.rmSync(ws, { recursive: true, force: true }));
  const consent = await consentApi(agent);
  fs.writeFileSync(path.join(home, 'notes.txt'), 'notes');
  fs.renameSync(home, path.join(ws, 'home2'));
  fs.symlinkSync('home2', home);
  assert.ok(fs.existsSync(path.join(ws, 'home2', '.orvelvesk', 'device.key')));

  let n = 0;
  const ask = (msg) => approving(consent, msg.path, gw.request({ id: `q${++n}`, timeout_ms: 30000, ...msg }, 30000));
  for (const dir of ['home2/.orvelvesk', 'home/.orvelvesk']) {
    for (const msg of [{ type: 'fs_read', path: `${dir}/device.key` }, { type: 'fs_list', path: dir }, { type: 'fs_stat', path: dir },
      { type: 'fs_stat', path: `${dir}/device.key` }]) {
      const r = await ask(msg);
      assert.deepEqual([r.ok, r.error], [false, 'path escapes workspace'], JSON.stringify(msg));
    }
  }
  const found = await gw.request({ type: 'fs_search', id: 's1', query: 'device' }, 30000);
  assert.deepEqual(found.data.matches, []);
  for (const p of ['home2/notes.txt', 'home/notes.txt']) {
    const r = await ask({ type: 'fs_read', path: p });
    assert.equal(r.data?.content, 'notes', p);
  }
  const listed = await ask({ type: 'fs_list', path: 'home' });
  assert.ok(listed.data.entries.some((e) => e.name === 'notes.txt'));
});
