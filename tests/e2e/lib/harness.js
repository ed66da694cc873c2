// Starts the real vesk binary against a fake platform gateway and drives it as the
// platform would. Every test gets its own HOME, dashboard port and gateway.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { WebSocketServer } from 'ws';

export const VESK = process.env.VESK_BIN || path.resolve('../../build/default/vesk');

// Ports handed out by freePort lie below the kernel's ephemeral range, so no outgoing
// connection on this machine can take one between our check and the agent's bind; a lock
// file per port keeps two test files running side by side from getting the same one. A
// port is checked free on 127.0.0.1 and, where the machine has it, on ::1.
const PORT_LOCKS = path.join(os.tmpdir(), `vesk-e2e-ports-${process.getuid()}`);
const heldPorts = new Set();
process.on('exit', () => {
  for (const p of heldPorts) fs.rmSync(path.join(PORT_LOCKS, String(p)), { force: true });
});

function portRange() {
  let [low, high] = [32768, 60999];
  try {
    [low, high] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch { /* the usual default */ }
  // Below the range where it leaves room, clear of the ports services commonly use.
  return low >= 20000 ? [10000, low] : [high + 1, 65536];
}

function lockPort(port) {
  fs.mkdirSync(PORT_LOCKS, { recursive: true, mode: 0o700 });
  try {
    fs.writeFileSync(path.join(PORT_LOCKS, String(port)), `${process.pid}\n`, { flag: 'wx' });
  } catch (err) {
    if (err.code === 'EEXIST') return false;
    throw err;
  }
  heldPorts.add(port);
  return true;
}

async function bindsOn(port, host) {
  const srv = net.createServer();
  const err = await new Promise((resolve) => {
    srv.once('error', resolve);
    srv.listen(port, host, () => resolve(null));
  });
  if (err) return err.code === 'EADDRNOTAVAIL' || err.code === 'EAFNOSUPPORT';  // no ::1 here
  srv.close();
  await once(srv, 'close');
  return true;
}

export async function freePort() {
  const [low, high] = portRange();
  for (let tries = 0; tries < 1000; tries++) {
    const port = low + Math.floor(Math.random() * (high - low));
    if (port === 8787 || heldPorts.has(port) || !lockPort(port)) continue;
    // Kept locked even when taken: something outside the tests holds it.
    if (await bindsOn(port, '127.0.0.1') && await bindsOn(port, '::1')) return port;
  }
  throw new Error(`no free port in ${low}-${high - 1}`);
}

// A fresh HOME; with `t`, removed after the test.
export function tempHome(t) {
  const h = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-e2e-'));
  if (t) t.after(() => fs.rmSync(h, { recursive: true, force: true }));
  return h;
}

// Why this machine cannot run a program as user nobody (uid 65534) through setpriv, or ''
// when it can.
export function cannotSwitchToNobody() {
  if (process.getuid() !== 0) return 'needs root to run a program as user nobody';
  if (spawnSync('setpriv', ['--version']).error) return 'setpriv (util-linux) is not installed';
  const probe = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', '0'], { cwd: '/' });
  if (probe.status !== 0) return `node cannot run as nobody here (${process.execPath})`;
  return '';
}

// Polls `fn` until it returns a truthy value or `ms` pass.
export async function waitFor(fn, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The text of `file` once it holds whole lines: a program that appends a line creates the
// file before it writes, so its mere existence is not yet the line.
export function waitForLines(file, ms = 10000, what = file) {
  return waitFor(() => {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    return text.endsWith('\n') && text;
  }, ms, what);
}

// A fake gateway: records handshakes and messages, answers nothing by itself. The same
// port serves the platform's plain HTTP endpoints: `routes` maps a path (without its
// query) to a reply {status, type, body} (a body that is neither text nor bytes goes as
// JSON) or to a function (request, body text) giving one; anything else is 404. Every HTTP
// request is recorded in `httpRequests`.
export class FakeGateway {
  constructor() {
    this.messages = [];     // every parsed inbound message, in order
    this.handshakes = [];   // {url, headers}
    this.sockets = [];
    this.refuseStatus = 0;  // > 0: refuse the next handshakes with this HTTP status
    this.routes = {};
    this.httpRequests = []; // {method, url, headers, body}
  }

  async start() {
    this.httpServer = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', async () => {
        this.httpRequests.push({ method: req.method, url: req.url, headers: req.headers, body });
        const route = this.routes[req.url.split('?')[0]];
        const reply = typeof route === 'function' ? await route(req, body) : route;
        const { status = 200, type = 'application/json', body: out = '' } = reply || { status: 404, type: 'text/plain', body: '404 page not found\n' };
        res.writeHead(status, { 'Content-Type': type, Connection: 'close' });
        res.end(typeof out === 'string' || Buffer.isBuffer(out) ? out : JSON.stringify(out));
      });
    });
    this.httpServer.listen(0, '127.0.0.1');
    await once(this.httpServer, 'listening');
    this.wss = new WebSocketServer({
      server: this.httpServer,
      verifyClient: (info, cb) => {
        this.handshakes.push({ url: info.req.url, headers: info.req.headers });
        if (this.refuseStatus) return cb(false, this.refuseStatus);
        cb(true);
      },
    });
    this.port = this.httpServer.address().port;
    this.wss.on('connection', (ws) => {
      this.sockets.push(ws);
      ws.on('message', (data) => {
        const text = data.toString();
        try {
          this.messages.push(JSON.parse(text));
        } catch {
          this.messages.push({ unparsed: text });
        }
      });
    });
    return this;
  }

  get url() {
    return `ws://127.0.0.1:${this.port}/ws/vesk`;
  }

  get socket() {
    return this.sockets[this.sockets.length - 1];
  }

  async connected() {
    await waitFor(() => this.sockets.some((s) => s.readyState === 1), 15000, 'agent connection');
    return this.socket;
  }

  send(msg) {
    this.socket.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
  }

  ofType(type) {
    return this.messages.filter((m) => m.type === type);
  }

  async next(pred, ms = 10000, what = 'message') {
    return waitFor(() => this.messages.find(pred), ms, what);
  }

  async reply(id, ms = 10000) {
    return this.next((m) => m.type === 'reply' && m.id === id, ms, `reply ${id}`);
  }

  // Sends a request and waits for its reply.
  async request(msg, ms = 10000) {
    this.send(msg);
    return this.reply(msg.id, ms);
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  async close() {
    for (const s of this.sockets) s.terminate();
    await new Promise((r) => this.wss.close(r));
    this.httpServer.closeAllConnections();
    await new Promise((r) => this.httpServer.close(r));
  }
}

// The entries of the ledger in `home`, oldest first.
export function readJournal(home) {
  const file = path.join(home, '.orvelvesk', 'journal.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim())
    .map((l) => JSON.parse(l));
}

export class Agent {
  // `bin`: the vesk binary to run; `wrap`: a command that runs it (such as prlimit and its
  // options), or none.
  // `tray`: start in tray mode (no --no-tray). `cwd`: the folder it starts in (this
  // process's own when not given).
  constructor({ home, gateway, listen, args = [], env = {}, bin = VESK, wrap = [], tray = false, cwd }) {
    this.home = home;
    this.cwd = cwd;
    this.tray = tray;
    this.bin = bin;
    this.wrap = wrap;
    this.gateway = gateway;
    this.listen = listen;
    this.args = args;
    this.env = env;
    this.stdout = '';
    this.stderr = '';
  }

  get dataDir() {
    return path.join(this.home, '.orvelvesk');
  }

  get workspace() {
    return path.join(this.home, 'OrvelVesk');
  }

  start() {
    const args = this.tray ? [] : ['--no-tray'];
    args.push('--listen', this.listen);
    if (this.gateway) args.push('--gateway', this.gateway);
    args.push(...this.args);
    const [command, ...prefix] = [...this.wrap, this.bin];
    this.proc = spawn(command, [...prefix, ...args], {
      env: { PATH: process.env.PATH, HOME: this.home, TMPDIR: os.tmpdir(), ...this.env },
      cwd: this.cwd,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc.stdout.on('data', (d) => (this.stdout += d));
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    return this;
  }

  // The ledger's entries, oldest first.
  journal() {
    return readJournal(this.home);
  }

  async entry(pred, ms = 10000, what = 'journal entry') {
    return waitFor(() => this.journal().find(pred), ms, what);
  }

  writePolicy(allow) {
    fs.mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    const policy = { exec: { allow } };
    fs.writeFileSync(path.join(this.dataDir, 'policy.json'), JSON.stringify(policy, null, 2) + '\n', { mode: 0o600 });
  }

  async stop(signal = 'SIGTERM') {
    if (!this.proc || this.proc.exitCode !== null) return this.exited;
    this.proc.kill(signal);
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
    const r = await this.exited;
    clearTimeout(timer);
    return r;
  }
}

// Gives `dir` and everything below it to `uid` (its own group as well).
export function chownTree(dir, uid) {
  fs.chownSync(dir, uid, uid);
  for (const e of fs.readdirSync(dir, { recursive: true })) fs.lchownSync(path.join(dir, e), uid, uid);
}

// Passes every connection to its loopback port on to 127.0.0.1 at the port given, and prints
// its own port once it listens.
const FORWARDER = `
const net = require('net');
const to = Number(process.argv[1]);
const srv = net.createServer((c) => {
  const s = net.connect(to, '127.0.0.1');
  c.pipe(s);
  s.pipe(c);
  c.on('error', () => s.destroy());
  s.on('error', () => c.destroy());
});
srv.listen(0, '127.0.0.1', () => console.log(srv.address().port));`;

// A loopback listener of `uid` that forwards to `port`: a plaintext gateway is trusted only
// when its listener is the agent's own account's, so an agent run as `uid` reaches the fake
// gateway through it. Gives the process and its port.
export async function forwarderOf(uid, port) {
  const proc = spawn('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', process.execPath, '-e', FORWARDER, String(port)],
    { cwd: '/', env: { PATH: process.env.PATH }, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  const line = await waitFor(() => out.includes('\n') && out, 10000, 'the forwarder');
  return { proc, port: Number(line.trim()) };
}

// An agent of account `uid`, started from `/` through `wrap` in `home`, linked to a fresh gateway
// through a listener of that account's own; stopped after the test, returned once its hello came.
export async function startAgentAs(t, uid, { home, wrap, args = [] }) {
  const gw = await new FakeGateway().start();
  const forwarder = await forwarderOf(uid, gw.port);
  const agent = new Agent({
    home, gateway: `ws://127.0.0.1:${forwarder.port}/ws/vesk`, listen: `127.0.0.1:${await freePort()}`, wrap, cwd: '/', args,
  }).start();
  t.after(async () => {
    await agent.stop();
    forwarder.proc.kill('SIGKILL');
    await gw.close();
  });
  await gw.connected();
  await gw.next((m) => m.type === 'hello', 15000, 'hello');
  return { gw, agent, home };
}

// Runs vesk to its end with standard input closed, from `/`, through `wrap` (setpriv) when given.
export function runVesk(env, args, wrap = []) {
  const [cmd, ...rest] = [...wrap, VESK, ...args];
  const r = spawnSync(cmd, rest, { env, input: '', encoding: 'utf8', timeout: 60000, cwd: '/' });
  if (r.error) throw r.error;
  return r;
}

// The problems a refused start printed, one a line, as "config: <problem>" after the time.
export const configLines = (stderr) => stderr.split('\n').filter((l) => /^(?:\S+ \S+ )?config: /.test(l))
  .map((l) => l.slice(l.indexOf('config: ') + 'config: '.length));

// The modes that check the data directory first: a one-shot mode and the agent itself.
export const START_MODES = [['-mcp-config'], ['--no-tray', '--listen', '127.0.0.1:0']];

// One agent linked to one fake gateway, with cleanup.
// `routes` are the platform's HTTP replies from the start (FakeGateway.routes).
// `uid`: the account the agent runs as (through setpriv, from `/`; see cannotSwitchToNobody),
// which its home, policy included, then belongs to, and which reaches the gateway through a
// listener of its own; this process's own when not given. `home`: a home made beforehand
// (removed after the test too), for arguments that name it.
export async function startLinkedAgent(t, { args = [], env = {}, policy, routes = {}, bin, wrap, cwd, uid, home = tempHome() } = {}) {
  const gw = await new FakeGateway().start();
  Object.assign(gw.routes, routes);
  let gateway = gw.url;
  let forwarder;
  if (uid !== undefined) {
    forwarder = await forwarderOf(uid, gw.port);
    gateway = `ws://127.0.0.1:${forwarder.port}/ws/vesk`;
    wrap = ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', ...(wrap ?? [])];
    cwd ??= '/';
  }
  const agent = new Agent({ home, gateway, listen: `127.0.0.1:${await freePort()}`, args, env, bin, wrap, cwd });
  if (policy) agent.writePolicy(policy);
  if (uid !== undefined) chownTree(home, uid);
  agent.start();
  t.after(async () => {
    await agent.stop();
    forwarder?.proc.kill('SIGKILL');
    await gw.close();
    fs.rmSync(home, { recursive: true, force: true });
  });
  await gw.connected();
  await gw.next((m) => m.type === 'hello', 10000, 'hello');
  return { gw, agent, home };
}

// An agent in `home` whose gateway never answers, stopped after the test; returned once its
// ledger has "agent.start".
export async function startOfflineAgent(t, home, { listen, args = [], env = {}, cwd } = {}) {
  const agent = new Agent({
    home, gateway: 'ws://127.0.0.1:9/ws/vesk', listen: listen ?? `127.0.0.1:${await freePort()}`, args, env, cwd,
  }).start();
  t.after(() => agent.stop());
  await agent.entry((e) => e.action === 'agent.start');
  return agent;
}

// An Xvfb display for one test, stopped after it, or null when Xvfb cannot start here.
export async function xvfb(t) {
  let proc;
  try {
    proc = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '640x480x24'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
  } catch {
    return null;
  }
  const display = await new Promise((resolve) => {
    let text = '';
    const done = (v) => {
      clearTimeout(timer);
      resolve(v);
    };
    const timer = setTimeout(() => done(null), 10000);
    proc.on('error', () => done(null));
    proc.on('exit', () => done(null));
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) done(`:${text.trim()}`);
    });
  });
  t.after(async () => {
    if (proc.pid && proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await once(proc, 'exit');
    }
  });
  return display;
}

// ---- Consent through the dashboard, media files, job records ----------------------------

import { execFileSync } from 'node:child_process';

// The dashboard's consent API (GET lists, POST decides), once the dashboard answers.
export async function consentApi(agent) {
  await dashboardApi(agent).ready();
  const base = `http://${agent.listen}`;
  const headers = { Origin: base, 'Content-Type': 'application/json' };
  return {
    async pending() {
      const r = await fetch(`${base}/api/consent`, { headers });
      return (await r.json()).pending || [];
    },
    // Waits for a pending question that `pred` accepts.
    async question(pred, ms = 20000) {
      return waitFor(async () => (await this.pending()).find(pred), ms, 'consent question');
    },
    async answer(q, approve) {
      const r = await fetch(`${base}/api/consent`, {
        method: 'POST',
        headers,
        body: JSON.stringify({ id: q.id, approve }),
      });
      if (r.status !== 200) throw new Error(`consent decision refused: ${r.status}`);
      return q;
    },
    // Waits for a pending question that `pred` accepts and answers it.
    async decide(pred, approve, ms = 20000) {
      return this.answer(await this.question(pred, ms), approve);
    },
  };
}

// Writes `seconds` of audio with ffmpeg's lavfi source `expr` (an aevalsrc expression).
export function makeAudio(file, expr, seconds) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `aevalsrc=${expr}:s=16000:d=${seconds}`, file]);
}

// A media file's length in seconds, from ffprobe.
export function mediaSeconds(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]);
  return Number(String(out).trim());
}

// The stored record of a job, or null.
export function jobRecord(agent, id) {
  const file = path.join(agent.dataDir, 'jobs', `${id}.json`);
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}

// ---- The dashboard page in a real browser ------------------------------------------------

// A headless Chromium with a fresh profile, closed and removed after the test. The machine has
// no outside network, so everything that would reach out on its own is switched off.
export async function openBrowser(t, { colorScheme = 'light', viewport = { width: 1280, height: 900 } } = {}) {
  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    colorScheme,
    viewport,
  });
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  return context;
}

// Collects a page's console errors and uncaught exceptions.
export function pageErrors(page) {
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => errors.push(`exception: ${e.message}`));
  return errors;
}

// ---- The dashboard's JSON API, called as the page does ---------------------------------

// get(path) and post(path, body) answer {status, body}; the body is parsed JSON when the
// reply is JSON, else its text. The page's own origin is sent, as a browser would.
export function dashboardApi(agent) {
  const base = `http://${agent.listen}`;
  const call = async (method, route, body) => {
    const r = await fetch(`${base}${route}`, {
      method,
      headers: { Origin: base, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    const json = (r.headers.get('content-type') || '').startsWith('application/json');
    return { status: r.status, body: json ? JSON.parse(text) : text };
  };
  return {
    get: (route) => call('GET', route),
    post: (route, body = {}) => call('POST', route, body),
    // Waits until the dashboard answers its status.
    async ready(ms = 10000) {
      await waitFor(async () => {
        try {
          return (await call('GET', '/api/status')).status === 200;
        } catch {
          return false;
        }
      }, ms, 'the dashboard');
      return this;
    },
  };
}

// `count` connections to 127.0.0.1:`port` that stay open until the server closes them; each
// knows when that happened (`closedAt`, 0 while open).
export function holdConnections(port, count) {
  return Promise.all(Array.from({ length: count }, () => new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.closedAt = 0;
    s.on('close', () => { s.closedAt = Date.now(); });
    s.on('error', () => {});
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  })));
}

// An ordinary account as Ubuntu makes it: "ann" (`uid`) with a group of her own and umask 002,
// added for one run in a mount namespace of its own (copies of the account database, kept in
// `dir`, bound over /etc/passwd and /etc/group). Gives the command prefix that runs a program
// as her there, followed by `then` (such as a user namespace). Needs root.
export function privateGroupAccount(dir, uid, then = []) {
  const passwd = path.join(dir, 'passwd');
  const group = path.join(dir, 'group');
  fs.writeFileSync(passwd, fs.readFileSync('/etc/passwd', 'utf8') + `ann:x:${uid}:${uid}:ann:/nonexistent:/bin/sh\n`);
  fs.writeFileSync(group, fs.readFileSync('/etc/group', 'utf8') + `ann:x:${uid}:\n`);
  for (const f of [passwd, group]) fs.chmodSync(f, 0o644);
  return ['unshare', '-m', '--propagation', 'private', 'sh', '-c',
    `mount --bind ${passwd} /etc/passwd && mount --bind ${group} /etc/group && umask 002 && ` +
    `exec setpriv --reuid=${uid} --regid=${uid} --clear-groups ${then.join(' ')} "$@"`, 'sh'];
}

// The account database with `passwd` and `group` lines added, for one run in a mount namespace
// of its own (copies kept in `dir`, bound over /etc/passwd and /etc/group), so that a group's
// members are what the test says, whatever accounts this machine has. Gives the command prefix
// that runs a program there as this account. Needs root.
export function withAccounts(dir, { passwd = [], group = [] }) {
  const files = { passwd: path.join(dir, 'passwd'), group: path.join(dir, 'group') };
  fs.writeFileSync(files.passwd, fs.readFileSync('/etc/passwd', 'utf8') + passwd.map((l) => `${l}\n`).join(''));
  fs.writeFileSync(files.group, fs.readFileSync('/etc/group', 'utf8') + group.map((l) => `${l}\n`).join(''));
  for (const f of Object.values(files)) fs.chmodSync(f, 0o644);
  return ['unshare', '-m', '--propagation', 'private', 'sh', '-c',
    `mount --bind ${files.passwd} /etc/passwd && mount --bind ${files.group} /etc/group && exec "$@"`, 'sh'];
}
