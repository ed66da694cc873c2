// Side by side, over one raw stdio harness (no SDK on our side, so neither server is
// favoured): `vesk --mcp` against the reference filesystem MCP server
// (@modelcontextprotocol/server-filesystem, pinned in package.json), each started fresh as an
// AI client starts it, with no agent running, a fresh data directory and nothing listening
// on the listen port.
//
//   cd bench/mcp_vs && npm ci && VESK_BIN=../../build/default/vesk node run.mjs [rounds] [--no-search]
//
// Per round and server: spawn -> "initialize" reply, spawn -> "tools/list" reply, standard
// input closed -> exit, and peak RSS (VmHWM, read just before standard input is closed).
// Then a name search over 50,000 files: vesk_fs_search against the reference's search_files
// and against `find`, each the median of several calls on a warm cache.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const VESK = path.resolve(process.env.VESK_BIN || path.join(here, '../../build/default/vesk'));
const REFERENCE = path.join(here, 'node_modules/@modelcontextprotocol/server-filesystem/dist/index.js');
const rounds = Number(process.argv.slice(2).find((a) => !a.startsWith('--')) || 20);
const withSearch = !process.argv.includes('--no-search');
const FILES = 50_000;

async function freePort() {
  const srv = net.createServer().listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  return port;
}

const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// One server process driven line by line.
class Peer {
  constructor(cmd, args, env) {
    this.started = process.hrtime.bigint();
    this.proc = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'ignore'] });
    this.exited = once(this.proc, 'exit');
    this.waiting = new Map();
    let buf = '';
    this.proc.stdout.on('data', (d) => {
      buf += d;
      for (let nl; (nl = buf.indexOf('\n')) >= 0;) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        const msg = JSON.parse(line);
        const w = this.waiting.get(msg.id);
        if (w) {
          this.waiting.delete(msg.id);
          w(msg);
        }
      }
    });
    this.next = 1;
  }

  request(method, params) {
    const id = this.next++;
    const reply = new Promise((resolve) => this.waiting.set(id, resolve));
    this.proc.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    return reply;
  }

  notify(method) {
    this.proc.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method })}\n`);
  }

  peakKiB() {
    const status = fs.readFileSync(`/proc/${this.proc.pid}/status`, 'utf8');
    return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
  }

  async close() {
    const from = process.hrtime.bigint();
    this.proc.stdin.end();
    await this.exited;
    return ms(from);
  }
}

// A fresh home with a workspace, for each start.
function freshHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-mcp-bench-'));
  fs.mkdirSync(path.join(home, 'OrvelVesk'), { recursive: true });
  return home;
}

const servers = {
  vesk: async (home) => [VESK, ['--mcp', '--listen', `127.0.0.1:${await freePort()}`]],
  reference: async (home) => [process.execPath, [REFERENCE, path.join(home, 'OrvelVesk')]],
};

async function startup(name) {
  const home = freshHome();
  try {
    const [cmd, args] = await servers[name](home);
    const peer = new Peer(cmd, args, { PATH: process.env.PATH, HOME: home });
    await peer.request('initialize', { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
    const init = ms(peer.started);
    peer.notify('notifications/initialized');
    const list = await peer.request('tools/list', {});
    if (!list.result || !list.result.tools.length) throw new Error(`${name}: no tools`);
    const toolsList = ms(peer.started);
    const peak = peer.peakKiB();
    const exit = await peer.close();
    return { init, toolsList, exit, peak };
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}

async function search() {
  const home = freshHome();
  const tree = path.join(home, 'OrvelVesk', 'raw', 'tree');
  for (let d = 0; d < 100; d++) {
    const dir = path.join(tree, `d${d}`);
    fs.mkdirSync(dir, { recursive: true });
    for (let f = 0; f < FILES / 100; f++) fs.writeFileSync(path.join(dir, `file${f}.txt`), '');
  }
  for (let d = 0; d < 100; d += 10) fs.writeFileSync(path.join(tree, `d${d}`, 'needle.pdf'), 'x');
  const calls = 7;
  const out = {};
  try {
    const vesk = new Peer(...(await servers.vesk(home)), { PATH: process.env.PATH, HOME: home });
    const ref = new Peer(...(await servers.reference(home)), { PATH: process.env.PATH, HOME: home });
    for (const p of [vesk, ref]) await p.request('initialize', { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
    const time = async (fn) => {
      const xs = [];
      for (let i = 0; i < calls; i++) {
        const from = process.hrtime.bigint();
        await fn();
        xs.push(ms(from));
      }
      return median(xs);
    };
    const hits = (text) => (text.match(/\/needle\.pdf/g) || []).length;
    let got = 0;
    out.vesk = await time(async () => {
      const r = await vesk.request('tools/call', { name: 'vesk_fs_search', arguments: { query: 'needle.pdf' } });
      got = hits(r.result.content[0].text);
    });
    out.veskHits = got;
    out.reference = await time(async () => {
      const r = await ref.request('tools/call', { name: 'search_files', arguments: { path: path.join(home, 'OrvelVesk'), pattern: '**/needle.pdf' } });
      got = hits(r.result.content[0].text);
    });
    out.referenceHits = got;
    out.find = await time(async () => {
      got = hits(execFileSync('find', [path.join(home, 'OrvelVesk'), '-name', 'needle.pdf'], { encoding: 'utf8' }));
    });
    out.findHits = got;
    await vesk.close();
    await ref.close();
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
  return out;
}

const results = { vesk: [], reference: [] };
for (let i = 0; i < rounds; i++) {
  // Alternate the order so neither always runs on a warmer machine.
  for (const name of i % 2 ? ['reference', 'vesk'] : ['vesk', 'reference']) results[name].push(await startup(name));
}
const row = (name) => {
  const r = results[name];
  return {
    init: median(r.map((x) => x.init)),
    toolsList: median(r.map((x) => x.toolsList)),
    exit: median(r.map((x) => x.exit)),
    peakMiB: median(r.map((x) => x.peak)) / 1024,
  };
};
const v = row('vesk');
const ref = row('reference');
const f = (x) => x.toFixed(1);
console.log(`medians of ${rounds} fresh starts each (ms, MiB)`);
console.log('server      spawn->initialize  spawn->tools/list  stdin closed->exit  peak RSS');
for (const [name, r] of [['vesk', v], ['reference', ref]]) {
  console.log(`${name.padEnd(10)}  ${f(r.init).padStart(17)}  ${f(r.toolsList).padStart(17)}  ${f(r.exit).padStart(18)}  ${f(r.peakMiB).padStart(8)}`);
}
console.log(`ratio (reference / vesk): initialize ${f(ref.init / v.init)}x, tools/list ${f(ref.toolsList / v.toolsList)}x, exit ${f(ref.exit / v.exit)}x, peak RSS ${f(ref.peakMiB / v.peakMiB)}x`);
if (withSearch) {
  const s = await search();
  console.log(`name search over ${FILES} files (median of 7, warm cache): vesk_fs_search ${f(s.vesk)} ms (${s.veskHits} hits), ` +
    `search_files ${f(s.reference)} ms (${s.referenceHits} hits), find ${f(s.find)} ms (${s.findHits} hits)`);
}
