// The dashboard's actions that reach the platform, against the real agent and the fake
// platform: the published-build check and "apply", pairing with a typed code and minting a
// code for a second device (its QR image read back with zbarimg), sharing a file under and
// over the 8 MiB cap, and a manual reconnect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { dashboardApi, startLinkedAgent, waitFor } from './lib/harness.js';

const BUILD = '2026-10-16T14:39';
const entries = (agent, action) =>
  agent.journal().filter((e) => e.action === action).map((e) => `${e.detail}|${e.decision}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a newer published build is reported once, and apply on the manual plan fails with its note', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, {
    routes: { '/vesk/BUILD': { type: 'text/plain', body: '2026-11-01T09:00\n' } },
  });
  const api = await dashboardApi(agent).ready();
  const status = await waitFor(async () => {
    const s = (await api.get('/api/status')).body;
    return s.latest_build ? s : null;
  }, 10000, 'the published build');
  assert.equal(status.build, BUILD);
  assert.equal(status.latest_build, '2026-11-01T09:00');
  assert.equal(status.update_available, true);
  assert.equal(status.update_url, `${gw.base}/vesk/`);
  assert.deepEqual(entries(agent, 'agent.outdated'), [`local=${BUILD} published=2026-11-01T09:00|warn`]);
  assert.match(agent.stderr, new RegExp(`this build \\(${BUILD}\\) is older than the published one ` +
    `\\(2026-11-01T09:00\\) \u2014 update: http://127\\.0\\.0\\.1:${gw.port}/vesk/`));

  // No repository is set up on a test machine: the plan is manual and nothing can install.
  if (fs.existsSync('/etc/yum.repos.d/orvel-vesk.repo')) {
    t.skip('this machine has the package repository set up');
    return;
  }
  assert.equal(status.update_kind, 'manual');
  const fetches = () => gw.httpRequests.filter((r) => r.url === '/vesk/BUILD').length;
  const before = fetches();
  const apply = await api.post('/api/update', { action: 'apply' });
  assert.deepEqual(apply.body, { error: status.update_plan, ok: false, output: status.update_plan });
  assert.deepEqual(entries(agent, 'agent.update.apply'), [
    'requested from the local UI|local',
    'from the local UI \u2014 failed|local-ui',
  ]);
  // No re-check follows a failed apply.
  await sleep(1000);
  assert.equal(fetches(), before);
  assert.deepEqual(entries(agent, 'agent.outdated').length, 1);
});

test('pairing from the dashboard, then a code and QR image for a second device', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const api = await dashboardApi(agent).ready();
  const config = () => JSON.parse(fs.readFileSync(path.join(agent.dataDir, 'config.json'), 'utf8'));

  // A code the platform refuses: its error comes back, nothing is saved or journalled.
  gw.routes['/api/vesk/enroll'] = { status: 400, body: { status: 'error', error: 'that code has expired' } };
  assert.deepEqual((await api.post('/api/pair', { code: 'OLD-1' })).body, { error: 'that code has expired' });
  assert.equal(config().token || '', '');
  assert.deepEqual(entries(agent, 'device.paired'), []);

  gw.routes['/api/vesk/enroll'] = { body: { status: 'success', device_token: 'tok-e2e-123' } };
  const dials = gw.handshakes.length;
  assert.deepEqual((await api.post('/api/pair', { code: 'AB-12' })).body, { status: 'paired' });
  const enroll = JSON.parse(gw.httpRequests.filter((r) => r.url === '/api/vesk/enroll').at(-1).body);
  assert.equal(enroll.code, 'AB-12');
  assert.equal(enroll.device_id, config().device_id);
  assert.equal(config().token, 'tok-e2e-123');
  assert.deepEqual(entries(agent, 'device.paired'), ['paired from the local UI|ok']);
  // The next dial carries the token.
  await waitFor(() => gw.handshakes.length > dials, 10000, 'a new dial');
  assert.equal(gw.handshakes[dials].headers['x-vesk-token'], 'tok-e2e-123');
  assert.equal(gw.handshakes[dials].headers['x-vesk-device'], config().device_id);
  assert.equal((await api.get('/api/status')).body.paired, true);

  assert.equal((await api.get('/api/pair/qr')).status, 404);
  gw.routes['/api/vesk/pair-code'] = { body: { status: 'success', code: 'QR-77', expires_in: 600 } };
  const code = (await api.get('/api/pair/code')).body;
  assert.equal(code.code, 'QR-77');
  assert.ok(code.expires_in >= 599 && code.expires_in <= 600, JSON.stringify(code));
  const name = encodeURIComponent(config().device_name).replace(/%20/g, '+');
  assert.equal(code.payload, `${gw.base}/vesk/pair?code=QR-77&name=${name}`);
  const mint = gw.httpRequests.filter((r) => r.url === '/api/vesk/pair-code');
  assert.equal(mint.length, 1);
  assert.equal(mint[0].headers['x-vesk-token'], 'tok-e2e-123');

  const qr = await fetch(`http://${agent.listen}/api/pair/qr?t=1`);
  assert.equal(qr.status, 200);
  assert.equal(qr.headers.get('content-type'), 'image/png');
  const png = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-qr-')), 'pair.png');
  t.after(() => fs.rmSync(path.dirname(png), { recursive: true, force: true }));
  fs.writeFileSync(png, Buffer.from(await qr.arrayBuffer()));
  const decoded = execFileSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' }).trim();
  assert.equal(decoded, code.payload);
});

test('sharing a file under and over 8 MiB', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const api = await dashboardApi(agent).ready();
  const MiB = 1 << 20;
  const small = crypto.randomBytes(3 * MiB + 1);
  const big = crypto.randomBytes(9 * MiB);
  fs.mkdirSync(path.join(agent.workspace, 'out'), { recursive: true });
  fs.writeFileSync(path.join(agent.workspace, 'out/small.bin'), small);
  fs.writeFileSync(path.join(agent.workspace, 'out/big.bin'), big);
  fs.writeFileSync(path.join(agent.workspace, 'main.c'), 'int main(void) { return 0; }\n');

  const shareOf = async (file) => {
    const reply = (await api.post('/api/share', { path: file, note: 'shared from Orvel Vesk' })).body;
    const msg = await gw.next((m) => m.type === 'to_platform' && m.id === reply.id, 30000, `the share of ${file}`);
    return { reply, msg };
  };

  const under = await shareOf('out/small.bin');
  assert.deepEqual(Object.keys(under.reply).sort(), ['id', 'status']);
  assert.equal(under.reply.status, 'sent');
  assert.match(under.reply.id, /^share-\d+$/);
  assert.equal(under.msg.truncated, false);
  assert.equal(under.msg.filename, 'small.bin');
  assert.equal(under.msg.path, 'out/small.bin');
  assert.equal(under.msg.note, 'shared from Orvel Vesk');
  assert.equal(under.msg.mimetype, 'application/octet-stream');
  assert.ok(Buffer.from(under.msg.data_base64, 'base64').equals(small));

  const over = await shareOf('out/big.bin');
  assert.equal(over.reply.status, 'sent');
  assert.equal(over.reply.truncated, true);
  assert.equal(over.msg.truncated, true);
  assert.ok(Buffer.from(over.msg.data_base64, 'base64').equals(big.subarray(0, 8 * MiB)));

  // C source is C, though the shared MIME database lists "*.C" (C++) first.
  if (fs.existsSync('/usr/share/mime/globs2')) {
    const c = await shareOf('main.c');
    assert.equal(c.msg.mimetype, 'text/x-csrc; charset=utf-8');
    const served = await fetch(`http://${agent.listen}/api/workspace/file?path=main.c`);
    assert.equal(served.headers.get('content-type'), 'text/x-csrc; charset=utf-8');
  }
  assert.deepEqual(agent.journal().filter((e) => e.action === 'platform.share').map((e) => e.detail).slice(0, 2),
    ['out/small.bin', 'out/big.bin']);

  // With the link down, nothing is sent.
  await api.post('/api/pause', { action: 'pause' });
  await waitFor(() => gw.sockets.every((s) => s.readyState === 3), 10000, 'the link to drop');
  const sent = gw.ofType('to_platform').length;
  assert.deepEqual((await api.post('/api/share', { path: 'out/small.bin' })).body, { error: 'not connected' });
  assert.equal(gw.ofType('to_platform').length, sent);
});

test('a manual reconnect dials again within a second', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const api = await dashboardApi(agent).ready();
  for (let round = 0; round < 3; round++) {
    await gw.connected();
    const dials = gw.handshakes.length;
    const asked = Date.now();
    assert.deepEqual((await api.post('/api/tunnel/reconnect')).body, { status: 'reconnecting' });
    await waitFor(() => gw.handshakes.length > dials, 1000, 'a new dial within a second');
    assert.ok(Date.now() - asked <= 1000, `dialled after ${Date.now() - asked} ms`);
    await waitFor(() => gw.ofType('hello').length > round + 1, 10000, 'a hello on the new link');
  }
  assert.equal(entries(agent, 'tunnel.reconnect').length, 3);
  assert.ok(entries(agent, 'tunnel.reconnect').every((e) => e === 'manual|local'));
});
