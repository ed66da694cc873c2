// The self-check from the command line: `vesk -doctor` prints the report as text (status 1
// when a check failed) and `vesk -doctor -json` as indented JSON (always status 0). And the
// tray mode (no `--no-tray`) on an Xvfb display: a stop signal quits the tray and the agent
// stops in order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Agent, VESK, dashboardApi, freePort, readJournal, startLinkedAgent, startOfflineAgent, tempHome, waitFor, xvfb } from './lib/harness.js';

function doctor(home, args = []) {
  const r = spawnSync(VESK, ['-doctor', ...args], {
    env: { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() },
    encoding: 'utf8',
    timeout: 60000,
  });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

function writePolicy(h, allow) {
  const dir = path.join(h, '.orvelvesk');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'policy.json'), JSON.stringify({ exec: { allow } }) + '\n', { mode: 0o600 });
}

const TAGS = { ok: '[ ok ]', warn: '[warn]', fail: '[fail]' };

// The text form carries the same checks as the JSON form, and the exit status follows the
// failed checks only.
function assertTextMatches(text, code, report) {
  const lines = text.split('\n');
  assert.equal(lines[0], `Orvel Vesk self-check \u2014 ${report.version} on ${report.os}/${report.arch}`);
  const fail = report.checks.filter((c) => c.status === 'fail').length;
  const warn = report.checks.filter((c) => c.status === 'warn').length;
  assert.equal(lines[1], `checks: ${report.checks.length - fail - warn} ok, ${warn} warn, ${fail} fail`);
  report.checks.forEach((c, i) => {
    assert.equal(lines[2 + i], `${TAGS[c.status]} ${c.name.padEnd(20)} ${c.detail}`);
  });
  let tail = '';
  if (warn) tail += '\nwarn means a capability is switched off, not that the device is broken.\n';
  if (fail) tail += 'fail means something that should work does not; the lines above say what.\n';
  assert.ok(text.endsWith(report.checks.map((c) => c.detail).pop() + '\n' + tail), text);
  assert.equal(code, fail ? 1 : 0);
}

test('a fresh device: safe-default policy, refused probe, no pairing; text and JSON agree', (t) => {
  const h = tempHome(t);
  const json = doctor(h, ['-json']);
  assert.equal(json.code, 0, json.stderr);
  const report = JSON.parse(json.stdout);
  assert.ok(json.stdout.endsWith('}\n'));
  assert.ok(json.stdout.startsWith('{\n  "version": "0.2.0-faza1",\n  "os": "linux",\n'));
  assert.deepEqual(Object.keys(report), ['version', 'os', 'arch', 'checks']);
  const byName = Object.fromEntries(report.checks.map((c) => [c.name, c]));
  assert.deepEqual(report.checks.map((c) => c.name), [
    'workspace', 'journal', 'policy', 'sandbox', 'engines.documents', 'engines.video',
    'engines.audio', 'engines.images', 'exec', 'mcp', 'gateway',
  ]);
  for (const c of report.checks) assert.deepEqual(Object.keys(c), ['name', 'status', 'detail']);
  assert.equal(byName.workspace.detail, `readable and writable at ${path.join(h, 'OrvelVesk')}`);
  assert.equal(byName.journal.detail, 'hash chain verifies');
  assert.equal(byName.policy.status, 'warn');
  assert.equal(byName.policy.detail, 'no program is allowed yet, so nothing can run (this is the safe default)');
  if (fs.existsSync('/usr/bin/bwrap')) assert.equal(byName.sandbox.detail, 'kernel confinement active: bubblewrap');
  assert.equal(byName.exec.status, 'warn');
  assert.match(byName.exec.detail, /^no program could be run \(refused: .*echo is not in the device allow-list\)$/);
  assert.deepEqual(byName.mcp, { name: 'mcp', status: 'ok', detail: '13 tools, handshake ok' });
  assert.equal(byName.gateway.status, 'warn');
  assert.match(byName.gateway.detail, /^gateway .* is configured but this device is not paired yet$/);
  // The probe leaves nothing behind; the runner journalled its refusal.
  assert.ok(!fs.existsSync(path.join(h, 'OrvelVesk', '.vesk-doctor')));
  assert.ok(readJournal(h).some((e) => e.action === 'exec.refused' && e.decision === 'not in user policy'));

  // Warnings only: the text ends with the warn footer and the status is 0.
  const text = doctor(h);
  assertTextMatches(text.stdout, text.code, report);
  assert.equal(text.code, 0);
  assert.ok(text.stdout.endsWith('is not paired yet\n\nwarn means a capability is switched off, not that the device is broken.\n'));
});

test('allowed echo runs; a paired device is reported; an edited ledger fails only in text mode', (t) => {
  const h = tempHome(t);
  writePolicy(h, [{ program: 'echo' }]);
  const first = doctor(h, ['-json', '--token', 'tok-1', '--gateway', 'ws://127.0.0.1:9/ws/vesk']);
  assert.equal(first.code, 0, first.stderr);
  const report = JSON.parse(first.stdout);
  const byName = Object.fromEntries(report.checks.map((c) => [c.name, c]));
  assert.equal(byName.policy.detail, 'allowed programs: echo');
  assert.equal(byName.exec.status, 'ok');
  assert.match(byName.exec.detail, /^ran echo under the policy, exit 0 in \d+ms$/);
  assert.equal(byName.gateway.detail, 'paired with ws://127.0.0.1:9/ws/vesk; the live link is checked while the app runs');
  assert.ok(readJournal(h).some((e) => e.action === 'exec.run'));

  // Edit the second entry: the chain breaks at line 2.
  const file = path.join(h, '.orvelvesk', 'journal.jsonl');
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const entry = JSON.parse(lines[1]);
  entry.detail = 'edited';
  lines[1] = JSON.stringify(entry);
  fs.writeFileSync(file, lines.join('\n'));

  const json = doctor(h, ['-json']);
  assert.equal(json.code, 0);
  const broken = JSON.parse(json.stdout).checks.find((c) => c.name === 'journal');
  assert.equal(broken.status, 'fail');
  assert.equal(broken.detail, 'the log was edited: first broken link at line 2; run --journal-archive to set the old chain aside UNCHANGED and start a clean one');
  const text = doctor(h);
  assert.equal(text.code, 1);
  assert.match(text.stdout, /\n\[fail\] journal              the log was edited: first broken link at line 2;/);
  assert.ok(text.stdout.endsWith('fail means something that should work does not; the lines above say what.\n'));
});

test('an unreadable allow-list is reported as such, with no engine checks', (t) => {
  const h = tempHome(t);
  fs.mkdirSync(path.join(h, '.orvelvesk'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(h, '.orvelvesk', 'policy.json'), '{not json');
  const r = doctor(h, ['-json']);
  assert.equal(r.code, 0, r.stderr);
  const report = JSON.parse(r.stdout);
  assert.equal(report.checks.length, 7);
  // The reason the start logs.
  const why = r.stderr.match(/warning: could not read capability policy \((invalid JSON: .+)\); treating as deny-all\n/)?.[1];
  assert.ok(why, r.stderr);
  assert.deepEqual(report.checks.find((c) => c.name === 'policy'),
    { name: 'policy', status: 'warn', detail: `could not be read (${why}); treating the device as deny-all` });
});

test('given both -doctor and -mcp, the self-check runs and nothing is served', (t) => {
  const h = tempHome(t);
  const r = spawnSync(VESK, ['-doctor', '-mcp', '-json'], {
    env: { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() },
    input: '{"jsonrpc":"2.0","id":1,"method":"ping"}\n',
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(r.status, 0, r.stderr);
  const report = JSON.parse(r.stdout);
  assert.equal(report.checks.find((c) => c.name === 'mcp').detail, '13 tools, handshake ok');
  assert.ok(!r.stdout.includes('"jsonrpc"'));
});

test('while an agent holds the ledger, the self-check reads it without writing', async (t) => {
  const h = tempHome(t);
  const agent = await startOfflineAgent(t, h);
  const before = agent.journal().length;

  const r = doctor(h, ['-json']);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stderr, '');
  const report = JSON.parse(r.stdout);
  assert.equal(report.checks.find((c) => c.name === 'journal').detail, 'hash chain verifies');
  assert.equal(report.checks.find((c) => c.name === 'exec').status, 'warn');
  // The probe's refusal is not journalled: the read-only view has no writer.
  assert.equal(agent.journal().filter((e) => e.action === 'exec.refused').length, 0);
  assert.ok(agent.journal().length >= before);
  const stopped = await agent.stop();
  assert.equal(stopped.code, 0);
  await waitFor(() => agent.journal().some((e) => e.action === 'agent.stop'));
});

// Tray mode (no --no-tray) with a dead gateway and no session bus.
function trayAgent(h, listen, env) {
  return new Agent({
    home: h, listen, gateway: 'ws://127.0.0.1:9/ws/vesk', tray: true,
    env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/vesk-e2e-bus', ...env },
  }).start();
}

test('tray mode: SIGTERM quits the tray, which logs its stop, and the agent stops in order', async (t) => {
  const display = await xvfb(t);
  if (!display) return t.skip('Xvfb could not be started');
  const h = tempHome(t);
  const agent = trayAgent(h, `127.0.0.1:${await freePort()}`, { DISPLAY: display });
  t.after(() => agent.stop('SIGKILL'));
  await waitFor(() => readJournal(h).some((e) => e.action === 'agent.start'), 15000, 'agent.start');
  // The dashboard answers while the tray holds the main thread.
  await waitFor(() => agent.stderr.includes(' | UI http://'), 10000, 'the banner');
  const r = await agent.stop('SIGTERM');
  assert.equal(r.code, 0, agent.stderr);
  assert.match(agent.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[VESK\] tray stopped$/m);
  const stop = readJournal(h).filter((e) => e.action === 'agent.stop');
  assert.deepEqual(stop.map((e) => [e.detail, e.decision]), [['signal', 'local']]);
});

test('tray mode without a display stops with status 1 and says why', async (t) => {
  const h = tempHome(t);
  const agent = trayAgent(h, `127.0.0.1:${await freePort()}`, { DISPLAY: '', WAYLAND_DISPLAY: '' });
  const r = await agent.exited;
  assert.equal(r.code, 1);
  assert.match(agent.stderr, /tray: cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set \(run with --no-tray to start without the tray icon\)\n/);
});

test('the dashboard runs the live self-check over the running agent', async (t) => {
  const { agent } = await startLinkedAgent(t);
  const api = await dashboardApi(agent).ready();
  const r = await api.get('/api/doctor');
  assert.equal(r.status, 200);
  assert.equal(r.body.available, true);
  const report = r.body.report;
  assert.deepEqual(Object.keys(report), [...Object.keys(report)].sort());
  assert.equal(report.version, '0.2.0-faza1');
  assert.ok(Array.isArray(report.checks) && report.checks.length > 0);
  for (const c of report.checks) assert.ok(['ok', 'warn', 'fail'].includes(c.status), c.name);
  assert.equal(report.checks.find((c) => c.name === 'journal').status, 'ok');
  // The live check writes its probe through the agent's own workspace and ledger.
  assert.ok(agent.journal().length > 0);
});

test('the live self-check treats an allow-list it cannot read now as deny-all', async (t) => {
  const { agent } = await startLinkedAgent(t, { policy: [{ program: 'echo' }, { program: 'ffmpeg' }] });
  const api = await dashboardApi(agent).ready();
  const policyFile = path.join(agent.dataDir, 'policy.json');
  const live = async () => {
    const r = await api.get('/api/doctor');
    assert.equal(r.status, 200);
    return r.body.report.checks;
  };
  const readable = await live();
  assert.deepEqual(readable.find((c) => c.name === 'policy'),
    { name: 'policy', status: 'ok', detail: 'allowed programs: echo, ffmpeg' });
  assert.equal(readable.length, 11);

  const unreadable = [
    ['invalid JSON', () => fs.writeFileSync(policyFile, '{"exec": {"allow": ['), /^invalid JSON: parse error /],
    ['a folder in its place', () => {
      fs.rmSync(policyFile);
      fs.mkdirSync(policyFile);
    }, new RegExp(`^read ${policyFile}: is a directory$`)],
  ];
  for (const [what, spoil, reason] of unreadable) {
    spoil();
    const checks = await live();
    const policy = checks.find((c) => c.name === 'policy');
    const why = policy.detail.match(/^could not be read \((.+)\); treating the device as deny-all$/)?.[1];
    assert.match(why ?? policy.detail, reason, what);
    assert.equal(policy.status, 'warn', what);
    assert.deepEqual(checks.map((c) => c.name),
      ['workspace', 'journal', 'policy', 'sandbox', 'exec', 'mcp', 'gateway'], what);
    // The runner agrees, for the same reason: nothing runs.
    assert.deepEqual(checks.find((c) => c.name === 'exec'), {
      name: 'exec', status: 'warn', detail: `no program could be run (refused: the allow-list ${policyFile} is not used: ${why})`,
    }, what);
  }
});

test('live self-checks at the same time, and one from the command line beside them, all pass the workspace probe', async (t) => {
  const { agent } = await startLinkedAgent(t, { policy: [{ program: 'echo' }] });
  const api = await dashboardApi(agent).ready();
  const cli = new Promise((resolve) => {
    const p = spawn(VESK, ['-doctor', '-json'], {
      env: { PATH: process.env.PATH, HOME: agent.home, TMPDIR: os.tmpdir() },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('close', (code) => resolve({ code, out }));
  });
  const replies = await Promise.all(Array.from({ length: 16 }, () => api.get('/api/doctor')));
  for (const r of replies) {
    assert.equal(r.status, 200);
    const ws = r.body.report.checks.find((c) => c.name === 'workspace');
    assert.deepEqual(ws, { name: 'workspace', status: 'ok', detail: `readable and writable at ${agent.workspace}` });
  }
  const local = await cli;
  assert.equal(local.code, 0);
  assert.equal(JSON.parse(local.out).checks.find((c) => c.name === 'workspace').status, 'ok');
  // Callers that came while a check ran shared it: fewer probe runs than callers.
  const runs = agent.journal().filter((e) => e.action === 'exec.run').length;
  assert.ok(runs < 16, `${runs} probe runs for 16 callers`);
  assert.ok(!fs.existsSync(path.join(agent.workspace, '.vesk-doctor')));
});
