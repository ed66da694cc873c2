// A plaintext gateway on a loopback port is trusted only when it is our own account's
// listener. Another account ("nobody", through setpriv) listening on the gateway's port, on
// 127.0.0.1 and on [::1], sees our connections and nothing beyond the TCP handshake: no
// upgrade request with the device token, no enrolment with the pairing code, no published-
// build request. The agent logs the refusal naming that account's uid, keeps retrying, and
// links up once our own listener holds the port. A gateway that goes away before accepting
// the connection is named as such, with its address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { WebSocketServer } from 'ws';
import { Agent, cannotSwitchToNobody, freePort, tempHome, waitFor } from './lib/harness.js';

const NOBODY = 65534;

// Listens on 127.0.0.1 and ::1 at the port given and prints one JSON line per event; every
// byte received shows as a "data" event, before the "close" of its connection.
const LISTENER = `
const net = require('net');
const port = Number(process.argv[1]);
let id = 0;
for (const host of ['127.0.0.1', '::1']) {
  const srv = net.createServer((s) => {
    const n = ++id;
    console.log(JSON.stringify({ event: 'connection', host, n }));
    s.on('data', (d) => console.log(JSON.stringify({ event: 'data', host, n, text: d.toString('latin1') })));
    s.on('close', () => console.log(JSON.stringify({ event: 'close', host, n })));
    s.on('error', () => {});
  });
  srv.listen(port, host, () => console.log(JSON.stringify({ event: 'listening', host })));
}`;

// Nobody's listener on `port`; `events()` gives what it saw, `stop()` ends it.
async function theirListener(t, port) {
  const proc = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', LISTENER, String(port)],
    { cwd: '/', env: { PATH: process.env.PATH }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (err += d));
  const exited = once(proc, 'close');  // after its output has all been read
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGKILL');
      await exited;
    }
  };
  t.after(stop);
  const events = () => out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  // The events of the connections that have ended, once at least `n` have.
  const ended = (n, what) => waitFor(() => {
    const done = new Set(events().filter((e) => e.event === 'close').map((e) => e.n));
    return done.size >= n && events().filter((e) => done.has(e.n));
  }, 10000, what);
  await waitFor(() => events().filter((e) => e.event === 'listening').length === 2 || (err && proc.exitCode !== null), 10000, 'the listener of nobody');
  assert.equal(events().filter((e) => e.event === 'listening').length, 2, err);
  return { events, ended, stop };
}

const CASES = [
  { host: '127.0.0.1', at: (port) => `127.0.0.1:${port}` },
  { host: '[::1]', at: (port) => `[::1]:${port}` },
];

// Nobody's listener on a free port and an agent whose gateway is that port on `c.host`,
// run with `args`; null when the test is skipped.
async function nobodyHoldsTheGateway(t, c, args) {
  const why = cannotSwitchToNobody();
  if (why) {
    t.skip(why);
    return null;
  }
  const port = await freePort();
  const theirs = await theirListener(t, port);
  const gateway = `ws://${c.at(port)}/ws/vesk`;
  const agent = new Agent({ home: tempHome(t), gateway, listen: `127.0.0.1:${await freePort()}`, args }).start();
  t.after(() => agent.stop());
  return { port, theirs, gateway, agent };
}

for (const c of CASES) {
  test(`-token: the gateway port held by another user on ${c.host} gets nothing, and our own listener there is linked`, { timeout: 60000 }, async (t) => {
    const held = await nobodyHoldsTheGateway(t, c, ['--token', 'tok-secret']);
    if (!held) return;
    const { port, theirs, gateway, agent } = held;

    const refusal = `the gateway at ${c.at(port)} belongs to another user (uid ${NOBODY})`;
    const logged = () => agent.stderr.split('\n').filter((l) => l.includes(`warning: tunnel: ${refusal}; nothing was sent`));
    // Refused, then tried again after the usual wait, and refused again.
    const got = () => theirs.events().filter((e) => e.event === 'data');
    await waitFor(() => logged().length >= 2 || got().length > 0, 20000, 'two refusals in the log');
    assert.deepEqual(got(), []);
    const entries = agent.journal().filter((e) => e.action === 'tunnel.disconnected');
    assert.ok(entries.some((e) => e.detail === `dial ${gateway}: ${refusal}` && e.decision === 'retry'), JSON.stringify(entries));
    const seen = await theirs.ended(2, 'the refused connections at the listener');
    assert.deepEqual(seen.filter((e) => e.event === 'data'), []);

    // Our own listener on the same port: the next attempt links up with the token.
    await theirs.stop();
    assert.deepEqual(theirs.events().filter((e) => e.event === 'data'), []);
    const handshakes = [];
    const ours = new WebSocketServer({ host: c.host.replace(/[[\]]/g, ''), port });
    t.after(() => new Promise((r) => {
      for (const ws of ours.clients) ws.terminate();
      ours.close(r);
    }));
    ours.on('connection', (ws, req) => handshakes.push(req.headers));
    await once(ours, 'listening');
    await waitFor(() => handshakes.length > 0, 40000, 'the agent at our own listener');
    assert.equal(handshakes[0]['x-vesk-token'], 'tok-secret');
    await agent.entry((e) => e.action === 'tunnel.connected' && e.detail === gateway, 10000, 'tunnel.connected');
  });

  test(`-pair: the gateway port held by another user on ${c.host} gets no enrolment`, { timeout: 60000 }, async (t) => {
    const held = await nobodyHoldsTheGateway(t, c, ['-pair', 'AB12CD']);
    if (!held) return;
    const { port, theirs, agent } = held;
    const r = await agent.exited;
    const seen = await theirs.ended(1, 'the refused connection at the listener');
    assert.deepEqual(seen.filter((e) => e.event === 'data'), []);
    assert.equal(r.code, 1, agent.stderr);
    assert.match(agent.stderr,
      new RegExp(`pairing failed: could not reach the platform: the gateway at ${c.at(port).replace(/[[\]]/g, '\\$&')} belongs to another user \\(uid ${NOBODY}\\)\n`));
  });
}

// A listener of our own on `host` (127.0.0.1 or ::1) at `port` that goes away whenever a
// connection waits to be accepted: closing its socket resets that connection. A fresh one
// (SO_REUSEPORT) already listens by then, so the next connection is reset the same way, never
// refused. Resolves once it listens.
async function closingListener(t, host, port) {
  const proc = spawn('python3', ['-c', `
import select, socket, sys
host, port = sys.argv[1], int(sys.argv[2])
def listen():
    s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((host, port))
    s.listen(4)
    return s
listening = [listen()]
print('listening', flush=True)
while True:
    for s in select.select(listening, [], [])[0]:
        listening.append(listen())
        listening.remove(s)
        s.close()
`, host, String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => proc.kill());
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  await waitFor(() => out === 'listening\n', 10000, 'the listener');
}

for (const c of CASES) {
  test(`-token: a gateway on ${c.host} that goes away before accepting is named with its address`, { timeout: 60000 }, async (t) => {
    const port = await freePort();
    await closingListener(t, c.host.replace(/[[\]]/g, ''), port);
    const gateway = `ws://${c.at(port)}/ws/vesk`;
    const agent = new Agent({ home: tempHome(t), gateway, listen: `127.0.0.1:${await freePort()}`, args: ['--token', 'tok-secret'] }).start();
    t.after(() => agent.stop());
    // A connection reset before the agent saw it made fails as such, and is tried again.
    const closed = `dial ${gateway}: the gateway at ${c.at(port)} closed the connection before accepting it`;
    try {
      await agent.entry((e) => e.action === 'tunnel.disconnected' && e.detail === closed && e.decision === 'retry', 30000, closed);
    } catch (err) {
      // What each attempt met instead, for a failure on a busy machine to be read.
      const seen = agent.journal().filter((e) => e.action.startsWith('tunnel.')).map((e) => `${e.action} ${e.decision}: ${e.detail}`);
      throw new Error(`${err.message}\nthe link's entries:\n${seen.join('\n')}\nstderr:\n${agent.stderr}`);
    }
  });
}
