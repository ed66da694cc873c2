// The agent's link to the platform: hello, challenge and proof, orderly stop, the ledger
// lock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { Agent, FakeGateway, freePort, startLinkedAgent, tempHome, waitFor } from './lib/harness.js';

function ed25519FromRaw(raw) {
  const prefix = Buffer.from('302a300506032b6570032100', 'hex');
  return crypto.createPublicKey({ key: Buffer.concat([prefix, raw]), format: 'der', type: 'spki' });
}

test('hello introduces the device and a challenge is answered with a valid proof', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const hs = gw.handshakes[0];
  const config = JSON.parse(fs.readFileSync(`${agent.dataDir}/config.json`, 'utf8'));
  assert.equal(hs.url, `/ws/vesk/${config.device_id}`);
  assert.equal(hs.headers['x-vesk-device'], config.device_id);
  assert.equal(hs.headers['x-vesk-token'], undefined);

  const hello = gw.ofType('hello')[0];
  assert.equal(hello.device_id, config.device_id);
  assert.equal(hello.device_name, config.device_name);
  assert.equal(hello.version, '0.2.0-faza1');
  assert.equal(hello.build, '2026-10-16T14:39');
  assert.equal(hello.platform, 'linux/amd64');
  assert.ok(Array.isArray(hello.capabilities));
  assert.ok(hello.public_key && hello.key_fingerprint);

  gw.send({ type: 'challenge', nonce: 'n-123' });
  const proof = await gw.next((m) => m.type === 'proof');
  const pub = ed25519FromRaw(Buffer.from(hello.public_key, 'base64'));
  assert.ok(crypto.verify(null, Buffer.from('n-123'), pub, Buffer.from(proof.signature, 'base64')));

  gw.send({ type: 'ping' });
  const pong = await gw.next((m) => m.type === 'pong');
  assert.ok(Number.isInteger(pong.ts));

  const start = agent.journal().find((e) => e.action === 'agent.start');
  assert.equal(start.detail, `workspace=${agent.workspace} gateway=${gw.url}`);
  assert.equal(start.decision, 'local');
  await agent.entry((e) => e.action === 'tunnel.connected' && e.detail === gw.url);
});

test('SIGTERM stops the agent in order with agent.stop journalled', async (t) => {
  const { agent } = await startLinkedAgent(t);
  const r = await agent.stop('SIGTERM');
  assert.equal(r.code, 0);
  const last = agent.journal().at(-1);
  assert.deepEqual([last.action, last.detail, last.decision], ['agent.stop', 'signal', 'local']);
});

test('a second agent on the same home stops at the ledger lock', async (t) => {
  const { agent, home, gw } = await startLinkedAgent(t);
  const second = new Agent({ home, gateway: gw.url, listen: `127.0.0.1:${await freePort()}` }).start();
  const r = await second.exited;
  assert.equal(r.code, 1);
  assert.match(second.stderr, /journal: another Orvel Vesk process is already using this journal/);
  assert.ok(agent.proc.exitCode === null, 'the first agent keeps running');
});

test('the version mode prints the version line and creates nothing', async () => {
  const home = tempHome();
  const a = new Agent({ home, listen: '127.0.0.1:1', args: ['-version'] }).start();
  const r = await a.exited;
  assert.equal(r.code, 0);
  assert.equal(a.stdout, 'Orvel Vesk 0.2.0-faza1 (build 2026-10-16T14:39)\n');
  assert.ok(!fs.existsSync(`${home}/.orvelvesk`));
  fs.rmSync(home, { recursive: true, force: true });
});

test('the link is retried after the gateway refuses or drops it', async (t) => {
  const gw = await new FakeGateway().start();
  const home = tempHome();
  const agent = new Agent({ home, gateway: gw.url, listen: `127.0.0.1:${await freePort()}` });
  gw.refuseStatus = 500;
  agent.start();
  t.after(async () => {
    await agent.stop();
    await gw.close();
    fs.rmSync(home, { recursive: true, force: true });
  });
  // Back-off waits grow 1, 2, 4 ... seconds; a loaded machine needs generous limits.
  await waitFor(() => gw.handshakes.length >= 1, 20000, 'first dial');
  await agent.entry(
    (e) => e.action === 'tunnel.disconnected' && e.detail === `dial ${gw.url}: http 500`,
    20000,
  );
  gw.refuseStatus = 0;
  await waitFor(() => gw.sockets.some((s) => s.readyState === 1), 40000, 'reconnection');
  // Dropped once its hello came: dropped before, the link never had a hello to repeat.
  await gw.next((m) => m.type === 'hello', 20000, 'first hello');
  gw.socket.terminate();
  await waitFor(() => gw.ofType('hello').length >= 2, 40000, 'second hello');
});
