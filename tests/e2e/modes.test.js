// The one-shot modes of the command line, through the real binary: the MCP client
// configuration, archiving a broken ledger, the pairing QR code, pairing at start against a
// fake platform, the autostart exit while paused, which mode wins when several are asked
// for, stop signals during the slow steps, what start-up writes to config.json, and the
// browser opener of `-open`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { FakeGateway, VESK, freePort, startOfflineAgent, tempHome, waitFor, waitForLines } from './lib/harness.js';

const VERSION_LINE = /^Orvel Vesk 0\.2\.0-faza1 \(build [^)\n]+\)\n$/;
const PAIRED = 'Paired: this device is now linked to your Tovemark account.\n';
const PAUSED_LINE = 'Orvel Vesk is paused \u2014 not starting. Resume it from the app, or run: vesk';
const MCP_CONFIG_NOTES = [
  '# Paste the JSON above into your MCP client (Claude Desktop, Cursor, Cline, ...).',
  '# The client then drives this machine through the same policy, consent and journal.',
  '# Keep Orvel Vesk running: it owns the ledger and the window where consent is asked.',
  '# The --listen address above must be the address Orvel Vesk is serving; if it is not, the client says which one it tried instead of guessing why nothing answered.',
].map((l) => l + '\n').join('');
const LOG_PREFIX = String.raw`\d{4}/\d\d/\d\d \d\d:\d\d:\d\d `;

// A platform's HTTP side on a fake gateway: enrolment and pairing-code minting. A code is
// accepted when `accept` says so; with `hold` set, requests wait until `release()` is called.
async function platform(t, { accept = () => true } = {}) {
  const gw = await new FakeGateway().start();
  t.after(() => gw.close());
  const p = { gateway: gw.url, base: gw.base, hold: false, held: [], enrolls: [], mints: [] };
  const gate = () => (p.hold ? new Promise((r) => p.held.push(r)) : null);
  gw.routes['/api/vesk/enroll'] = async (req, body) => {
    await gate();
    const b = JSON.parse(body);
    p.enrolls.push(b);
    return accept(b.code)
      ? { body: { status: 'success', device_token: `tok-${b.code}` } }
      : { status: 400, body: { status: 'error', error: 'this pairing code is not valid' } };
  };
  gw.routes['/api/vesk/pair-code'] = async (req) => {
    await gate();
    p.mints.push(req.headers['x-vesk-token']);
    return { body: { status: 'success', code: 'QR7K2M', expires_in: 601 } };
  };
  p.release = () => {
    p.hold = false;
    for (const r of p.held.splice(0)) r();
  };
  return p;
}

const dataDir = (h) => path.join(h, '.orvelvesk');
const configFile = (h) => path.join(dataDir(h), 'config.json');
const ledgerFile = (h) => path.join(dataDir(h), 'journal.jsonl');
const readConfig = (h) => JSON.parse(fs.readFileSync(configFile(h), 'utf8'));

function writeConfig(h, record, text = JSON.stringify(record)) {
  fs.mkdirSync(dataDir(h), { recursive: true, mode: 0o700 });
  fs.writeFileSync(configFile(h), text, { mode: 0o600 });
}

// The file's bytes and identity: a save replaces the file, so even an identical rewrite
// shows as another inode.
function snapshot(file) {
  const st = fs.statSync(file);
  return { bytes: fs.readFileSync(file, 'utf8'), ino: st.ino, mtimeNs: st.mtimeMs };
}

// Starts vesk without waiting for it; `done` resolves to {code, signal, stdout, stderr}.
// Standard input gets `input` and is closed, or stays open with `keepInput`.
function launch(h, args, { env = {}, input, keepInput = false, bin = VESK } = {}) {
  const proc = spawn(bin, args, {
    env: { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir(), ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => (out.stderr += d));
  // A mode that exits before reading its input closes the pipe: not an error of the test.
  proc.stdin.on('error', (e) => {
    if (e.code !== 'EPIPE') throw e;
  });
  if (keepInput) proc.stdin.write(input ?? '');
  else proc.stdin.end(input);
  const done = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal, ...out })));
  const timer = setTimeout(() => proc.kill('SIGKILL'), 60000);
  done.then(() => clearTimeout(timer));
  return { proc, out, done };
}

const run = (h, args, opts) => launch(h, args, opts).done;

// Sends `signal` once `ready` holds and expects the process to be gone within a second.
async function interruptWhen(t, launched, ready, what, signal = 'SIGINT') {
  t.after(() => launched.proc.exitCode === null && launched.proc.signalCode === null && launched.proc.kill('SIGKILL'));
  await waitFor(ready, 15000, what);
  const sent = Date.now();
  launched.proc.kill(signal);
  const r = await launched.done;
  const took = Date.now() - sent;
  assert.ok(took < 1000, `still running ${took} ms after ${signal}`);
  assert.equal(r.signal, signal, `ended with ${r.code}: ${r.stderr}`);
  return r;
}

// The state letter of process `pid` in /proc (R, S, Z...), or null when there is none.
function procState(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0];
  } catch {
    return null;
  }
}

// Whether process `pid` exists and has not ended (an ended one may wait to be reaped).
const running = (pid) => ![null, 'Z', 'X'].includes(procState(pid));

// A folder of stand-in programs, put first on the search path.
function fakeBin(t, programs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-e2e-bin-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [name, script] of Object.entries(programs)) {
    fs.writeFileSync(path.join(dir, name), `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  }
  return { dir, PATH: `${dir}:${process.env.PATH}` };
}

// ---- -mcp-config -----------------------------------------------------------------------

test('-mcp-config prints the client configuration and its notes', async (t) => {
  const h = tempHome(t);
  const listen = '127.0.0.1:8899';
  const r = await run(h, ['--listen', listen, '--workspace', path.join(h, 'work <&>'), '-mcp-config']);
  assert.equal(r.code, 0, r.stderr);
  const ws = path.join(h, 'work <&>');
  const esc = (s) => s.replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');
  assert.equal(r.stdout, [
    '{',
    '  "mcpServers": {',
    '    "orvel-vesk": {',
    '      "args": [',
    '        "--mcp",',
    '        "--workspace",',
    `        "${esc(ws)}",`,
    '        "--listen",',
    `        "${listen}"`,
    '      ],',
    `      "command": "${fs.realpathSync(VESK)}"`,
    '    }',
    '  }',
    '}',
    '',
  ].join('\n'));
  assert.ok(r.stderr.endsWith(MCP_CONFIG_NOTES), r.stderr);
});

test('-mcp-config names the binary without " (deleted)" when it was replaced while running', async (t) => {
  const h = tempHome(t);
  const p = await platform(t);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-e2e-copy-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const copy = path.join(dir, 'vesk');
  fs.copyFileSync(VESK, copy);
  fs.chmodSync(copy, 0o755);
  // Pairing at start holds the process while the binary is removed under it.
  p.hold = true;
  const launched = launch(h, ['--gateway', p.gateway, '-pair', 'ABC123', '-mcp-config'], { bin: copy });
  await waitFor(() => p.held.length > 0, 15000, 'the enrolment request');
  fs.unlinkSync(copy);
  p.release();
  const r = await launched.done;
  assert.equal(r.code, 0, r.stderr);
  const config = JSON.parse(r.stdout);  // the pairing line went to standard error
  assert.equal(config.mcpServers['orvel-vesk'].command, copy);
  assert.ok(r.stderr.includes(PAIRED), r.stderr);
  assert.equal(readConfig(h).token, 'tok-ABC123');
});

test('-mcp-config never hands a client port 0: it says why and prints nothing', async (t) => {
  const NO_PORT = ' gives no port an MCP client could find the agent on (port 0 is a free port picked anew at every start); give -listen the address the agent serves';
  // What config.json holds ("listen"), the arguments, and the refusal.
  const cases = [
    [undefined, ['-listen', '127.0.0.1:0'], `-listen 127.0.0.1:0${NO_PORT}, or leave it out to name the one a plain start serves, 127.0.0.1:8787`],
    ['127.0.0.1:9', ['-listen', '[::1]:'], `-listen [::1]:${NO_PORT}, or leave it out to name the one a plain start serves, 127.0.0.1:9`],
    ['localhost:0', [], (h) => `"listen" in ${configFile(h)} (localhost:0)${NO_PORT}, or write it there`],
  ];
  for (const [listen, args, said] of cases) {
    const h = fs.realpathSync(tempHome(t));
    if (listen) writeConfig(h, { listen });
    const r = await run(h, ['-mcp-config', ...args]);
    assert.equal(r.code, 1, r.stdout);
    assert.equal(r.stdout, '');
    const line = typeof said === 'function' ? said(h) : said;
    assert.equal(r.stderr.replace(new RegExp(`^${LOG_PREFIX}`), ''), `mcp-config: ${line}\n`);
  }
});

// ---- -journal-archive ------------------------------------------------------------------

test('-journal-archive moves a damaged ledger aside unchanged and refuses a clean one', async (t) => {
  const h = tempHome(t);
  // Three starts that each journal their sandbox finding.
  for (let i = 0; i < 3; i++) assert.equal((await run(h, ['-mcp-config'])).code, 0);
  const clean = fs.readFileSync(ledgerFile(h), 'utf8');
  assert.equal(clean.trim().split('\n').length, 3);

  const refused = await run(h, ['-journal-archive']);
  assert.equal(refused.code, 1);
  assert.equal(refused.stdout, '');
  assert.match(refused.stderr, new RegExp(`^${LOG_PREFIX}journal-archive: this ledger verifies end to end; there is nothing to archive\n$`));
  assert.equal(fs.readFileSync(ledgerFile(h), 'utf8'), clean);

  const lines = clean.split('\n');
  const second = JSON.parse(lines[1]);
  second.detail = 'edited';
  lines[1] = JSON.stringify(second);
  const damaged = lines.join('\n');
  fs.writeFileSync(ledgerFile(h), damaged);

  const r = await run(h, ['-journal-archive']);
  assert.equal(r.code, 0, r.stderr);
  const archived = fs.readdirSync(dataDir(h)).filter((n) => n.startsWith('journal.jsonl.broken-'));
  assert.equal(archived.length, 1);
  assert.match(archived[0], /^journal\.jsonl\.broken-\d{8}T\d{6}Z$/);
  const moved = path.join(dataDir(h), archived[0]);
  assert.equal(r.stdout,
    'The broken ledger was NOT repaired. It was moved, unchanged, to:\n' +
    `  ${moved}\n` +
    'The first link that does not hold is at line 2 of 3.\n' +
    'The ledger now in place is a NEW chain starting from genesis.\n' +
    'It verifies from here on; everything before it lives in the archived file.\n');
  assert.equal(fs.readFileSync(moved, 'utf8'), damaged);
  assert.equal(fs.readFileSync(ledgerFile(h), 'utf8'), '');
});

test('-journal-archive is refused while an agent runs', async (t) => {
  const h = tempHome(t);
  const agent = await startOfflineAgent(t, h);
  const before = fs.readFileSync(ledgerFile(h), 'utf8');
  const r = await run(h, ['-journal-archive']);
  assert.equal(r.code, 1);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, new RegExp(`^${LOG_PREFIX}journal-archive: close Orvel Vesk first: .+\n$`));
  assert.ok(fs.readFileSync(ledgerFile(h), 'utf8').startsWith(before));
  assert.deepEqual(fs.readdirSync(dataDir(h)).filter((n) => n.includes('.broken-')), []);
});

// ---- -pair-qr and pairing at start -------------------------------------------------------

// The QR code as the terminal shows it, turned into an image for zbarimg: each module is
// two cells on a black (ESC[40m) or white (ESC[47m) background.
function decodeTerminalQr(t, text) {
  const rows = text.split('\n').filter((l) => l.includes('\x1b['));
  const grid = rows.map((row) => [...row.matchAll(/\x1b\[(40|47)m {2}/g)].map((m) => m[1] === '40'));
  const n = grid.length;
  assert.ok(n >= 21 && grid.every((r) => r.length === n), 'a square of modules');
  const px = 6;
  const header = Buffer.from(`P5\n${n * px} ${n * px}\n255\n`);
  const pixels = Buffer.alloc(n * px * n * px);
  for (let y = 0; y < n * px; y++) {
    for (let x = 0; x < n * px; x++) pixels[y * n * px + x] = grid[Math.floor(y / px)][Math.floor(x / px)] ? 0 : 255;
  }
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-e2e-qr-')), 'qr.pgm');
  t.after(() => fs.rmSync(path.dirname(file), { recursive: true, force: true }));
  fs.writeFileSync(file, Buffer.concat([header, pixels]));
  return execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim();
}

test('-pair-qr prints a code that decodes to the pairing link', async (t) => {
  const h = tempHome(t);
  const p = await platform(t);
  writeConfig(h, { gateway_url: p.gateway, token: 'tok-device', device_name: 'Desk & Co', portal_url: 'https://portal.invalid/' });
  const r = await run(h, ['-pair-qr']);
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(p.mints, ['tok-device']);
  const link = `${p.base}/vesk/pair?code=QR7K2M&name=Desk+%26+Co`;
  const lines = r.stdout.split('\n');
  assert.deepEqual(lines.slice(-4), ['Pairing code: QR7K2M', 'Expires in about 11 minutes.', `Or open: ${link}`, '']);
  assert.equal(decodeTerminalQr(t, r.stdout), link);

  // An unpaired device has nothing to mint with.
  const h2 = tempHome(t);
  writeConfig(h2, { gateway_url: p.gateway });
  const unpaired = await run(h2, ['-pair-qr']);
  assert.equal(unpaired.code, 1);
  assert.equal(unpaired.stdout, '');
  assert.match(unpaired.stderr, /pair-qr: this device has not been paired yet\n$/);
});

test('pairing at start: the last pairing link wins over -pair, then -pair-qr mints with the new token', async (t) => {
  const h = tempHome(t);
  const p = await platform(t);
  const r = await run(h, ['--gateway', p.gateway, '-pair', 'flag-code', '-pair-qr',
    'vesk://pair?code=ab-12', 'https://example.invalid/vesk/pair?code=NOPE', 'vesk://pair/cd-34', 'not a link']);
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(p.enrolls.map((b) => b.code), ['CD34']);
  assert.equal(p.enrolls[0].device_id, readConfig(h).device_id);
  assert.deepEqual(p.mints, ['tok-CD34']);
  assert.ok(r.stdout.startsWith(PAIRED), r.stdout);
  assert.equal(readConfig(h).token, 'tok-CD34');
  assert.equal(readConfig(h).gateway_url, p.gateway);

  // The flag alone is used exactly as typed.
  const h2 = tempHome(t);
  assert.equal((await run(h2, ['--gateway', p.gateway, '-pair', 'flag-code', '-mcp-config'])).code, 0);
  assert.equal(p.enrolls.at(-1).code, 'flag-code');
});

test('a refused pairing code ends the start and leaves config.json as it was', async (t) => {
  const h = tempHome(t);
  const p = await platform(t, { accept: (code) => code === 'GOOD' });
  assert.equal((await run(h, ['--gateway', p.gateway, '-mcp-config'])).code, 0);
  const before = snapshot(configFile(h));
  const r = await run(h, ['--token', 'typed', '--listen', '127.0.0.1:1', '-pair', 'BAD', '-mcp-config']);
  assert.equal(r.code, 1);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, new RegExp(`^${LOG_PREFIX}pairing failed: this pairing code is not valid\n$`));
  assert.deepEqual(snapshot(configFile(h)), before);
});

test('without a loadable HTTP library a pairing fails with the reason, and the platform hears nothing', async (t) => {
  const h = tempHome(t);
  const p = await platform(t);
  // The HTTP library is loaded on the first request: a broken one found first on the search
  // path ends that request with the loader's reason, not the process with a crash.
  const libs = path.join(h, 'libs');
  fs.mkdirSync(libs);
  fs.writeFileSync(path.join(libs, 'libcurl.so.4'), '');
  const r = await run(h, ['--gateway', p.gateway, '-pair', 'ABC123', '-mcp-config'], { env: { LD_LIBRARY_PATH: libs } });
  assert.equal(r.code, 1);
  assert.equal(r.signal, null);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, new RegExp(`^${LOG_PREFIX}pairing failed: .*cannot load the HTTP library libcurl\\.so\\.4: .*file too short`));
  assert.equal(p.enrolls.length, 0);
});

test('the pairing line stays off standard output in the machine-readable modes', async (t) => {
  const p = await platform(t);
  const cases = [
    { args: ['-doctor', '-json'], parse: (out) => [JSON.parse(out)] },
    { args: ['-mcp-config'], parse: (out) => [JSON.parse(out)] },
    {
      args: ['--mcp', '--listen', '127.0.0.1:1'],
      input: '{"jsonrpc":"2.0","id":1,"method":"ping"}\n',
      parse: (out) => out.trim().split('\n').map((l) => JSON.parse(l)),
    },
    // The text self-check is for people: the line stays on standard output there.
    { args: ['-doctor'], paired_on_stdout: true },
  ];
  for (const c of cases) {
    const h = tempHome(t);
    const r = await run(h, ['--gateway', p.gateway, '-pair', 'CODE1', ...c.args], { input: c.input });
    const label = c.args.join(' ');
    assert.equal(readConfig(h).token, 'tok-CODE1', label);
    if (c.paired_on_stdout) {
      assert.ok(r.stdout.startsWith(PAIRED), label);
      assert.ok(!r.stderr.includes(PAIRED), label);
      continue;
    }
    assert.equal(r.code, 0, `${label}: ${r.stderr}`);
    assert.ok(!r.stdout.includes('Paired'), `${label}: ${r.stdout}`);
    assert.ok(c.parse(r.stdout).length > 0, label);
    assert.ok(r.stderr.includes(PAIRED), `${label}: ${r.stderr}`);
  }
});

// ---- Stop signals during the slow steps --------------------------------------------------

test('SIGINT and SIGTERM end the self-check while its probe program runs, with that program; no report is printed', async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    const h = tempHome(t);
    const pidFile = path.join(h, 'probe.pids');
    // The probe (in a process group of its own), a child in that group, and a child that left
    // it for a session of its own.
    const bin = fakeBin(t, {
      echo: `sleep 30 & inner=$!\nsetsid sleep 30 & echo "$$ $inner $!" > '${pidFile}.new'\nmv '${pidFile}.new' '${pidFile}'\nexec sleep 30`,
    });
    fs.mkdirSync(dataDir(h), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(dataDir(h), 'policy.json'), JSON.stringify({ exec: { allow: [{ program: 'echo' }] } }));
    const launched = launch(h, ['-doctor'], { env: { PATH: bin.PATH } });
    const r = await interruptWhen(t, launched, () => fs.existsSync(pidFile), 'the probe program', signal);
    assert.equal(r.stdout, '');
    const pids = fs.readFileSync(pidFile, 'utf8').trim().split(' ').map(Number);
    await waitFor(() => pids.every((pid) => !running(pid)), 1000, `${signal}: the probe and its children to end`);
  }
});

test('SIGINT and SIGTERM end -pair-qr while the platform does not answer', async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    const h = tempHome(t);
    const p = await platform(t);
    writeConfig(h, { gateway_url: p.gateway, token: 'tok-device' });
    p.hold = true;
    const r = await interruptWhen(t, launch(h, ['-pair-qr']), () => p.held.length > 0, 'the mint request', signal);
    assert.equal(r.stdout, '');
  }
});

test('SIGINT and SIGTERM end --mcp while it waits for its client', async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    const h = tempHome(t);
    const launched = launch(h, ['--mcp', '--listen', '127.0.0.1:1'], {
      input: '{"jsonrpc":"2.0","id":1,"method":"ping"}\n',
      keepInput: true,
    });
    const r = await interruptWhen(t, launched, () => launched.out.stdout.includes('"id":1'), 'the first reply', signal);
    assert.deepEqual(JSON.parse(r.stdout), { jsonrpc: '2.0', id: 1, result: {} });
  }
});

test('SIGINT ends pairing at start while the platform does not answer; no token is stored', async (t) => {
  const h = tempHome(t);
  const p = await platform(t);
  p.hold = true;
  const listen = `127.0.0.1:${await freePort()}`;
  const launched = launch(h, ['--no-tray', '--listen', listen, '--gateway', p.gateway, '-pair', 'SLOW1']);
  const r = await interruptWhen(t, launched, () => p.held.length > 0, 'the enrolment request');
  assert.equal(r.stdout, '');
  assert.equal(readConfig(h).token, '');
  assert.ok(!fs.existsSync(ledgerFile(h)) || !fs.readFileSync(ledgerFile(h), 'utf8').includes('agent.start'));
});

// ---- -autostart and the precedence of the modes -----------------------------------------

test('-autostart on a paused device exits 0 and writes nothing, flags included', async (t) => {
  const h = tempHome(t);
  writeConfig(h, null, '{"device_id":"vesk-00000000000000aa","paused":true,"gateway_url":"ws://127.0.0.1:9/ws/vesk","portal_url":"https://p.invalid/"}');
  const before = snapshot(configFile(h));
  const r = await run(h, ['-autostart', '--token', 'tok-x', '--workspace', path.join(h, 'elsewhere'), '--no-tray']);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, new RegExp(`^${LOG_PREFIX}${PAUSED_LINE}\n$`));
  assert.deepEqual(snapshot(configFile(h)), before);
  assert.ok(!fs.existsSync(path.join(h, 'elsewhere')));
});

test('when several modes are asked for, the earliest in the start-up wins', async (t) => {
  const cases = [
    { args: ['-version', '-doctor', '-mcp-config'], check: (r, h) => {
      assert.match(r.stdout, VERSION_LINE);
      assert.ok(!fs.existsSync(dataDir(h)), 'nothing is read or created');
    } },
    { paused: true, args: ['-autostart', '-pair-qr', '-doctor'], check: (r) => {
      assert.equal(r.code, 0);
      assert.equal(r.stdout, '');
      assert.ok(r.stderr.includes(PAUSED_LINE));
    } },
    // Not paused: -autostart changes nothing.
    { args: ['-autostart', '-mcp-config'], check: (r) => assert.ok(JSON.parse(r.stdout).mcpServers) },
    { args: ['-pair-qr', '-journal-archive', '-doctor'], check: (r) => {
      assert.equal(r.code, 1);
      assert.match(r.stderr, /pair-qr: this device has not been paired yet\n$/);
    } },
    { args: ['-journal-archive', '-doctor', '-mcp-config'], check: (r, h) => {
      assert.equal(r.code, 1);
      assert.match(r.stderr, new RegExp(`journal-archive: there is no ledger at ${ledgerFile(h)}\n$`));
      assert.equal(r.stdout, '');
    } },
    { args: ['-doctor', '-json', '-mcp-config', '-mcp'], check: (r) => {
      assert.equal(r.code, 0);
      assert.deepEqual(Object.keys(JSON.parse(r.stdout)), ['version', 'os', 'arch', 'checks']);
    } },
    { args: ['-mcp-config', '-mcp'], check: (r) => {
      assert.equal(r.code, 0);
      assert.ok(JSON.parse(r.stdout).mcpServers);
      assert.ok(!r.stdout.includes('jsonrpc'));
    } },
    // -json means nothing outside the self-check.
    { args: ['-json', '-mcp', '--listen', '127.0.0.1:1'], check: (r) => {
      assert.equal(r.code, 0);
      assert.deepEqual(JSON.parse(r.stdout), { jsonrpc: '2.0', id: 7, result: {} });
    } },
  ];
  for (const c of cases) {
    const h = tempHome(t);
    if (c.paused) writeConfig(h, { paused: true, gateway_url: 'ws://127.0.0.1:9/ws/vesk' });
    const r = await run(h, c.args, { input: '{"jsonrpc":"2.0","id":7,"method":"ping"}\n' });
    await t.test(c.args.join(' '), () => c.check(r, h));
  }
});

// ---- What the start-up writes to config.json ---------------------------------------------

test('a settings file without a device id gets one, and it stays', async (t) => {
  const h = tempHome(t);
  writeConfig(h, { device_name: 'desk', gateway_url: 'ws://127.0.0.1:9/ws/vesk', portal_url: 'https://p.invalid/' });
  assert.equal((await run(h, ['-mcp-config'])).code, 0);
  const first = readConfig(h);
  assert.match(first.device_id, /^vesk-[0-9a-f]{16}$/);
  assert.equal(first.workspace, path.join(h, 'OrvelVesk'));
  assert.equal(first.listen, '127.0.0.1:8787');
  const saved = snapshot(configFile(h));
  assert.equal((await run(h, ['-mcp-config'])).code, 0);
  assert.deepEqual(snapshot(configFile(h)), saved, 'nothing new to store: not written again');
});

test('an --mcp launch with the stored flags leaves config.json byte-identical', async (t) => {
  const h = tempHome(t);
  const ws = path.join(h, 'work');
  const listen = '127.0.0.1:1';
  const gateway = 'ws://127.0.0.1:9/ws/vesk';
  // Written by hand, compact: any save would rewrite it in the program's own layout.
  writeConfig(h, {
    device_id: 'vesk-00000000000000bb', device_name: 'desk', gateway_url: gateway, token: 'tok-1',
    workspace: ws, listen, portal_url: 'https://p.invalid/',
  });
  const before = snapshot(configFile(h));
  const args = ['--mcp', '--workspace', ws, '--listen', listen, '--gateway', gateway, '--token', 'tok-1'];
  const r = await run(h, args, { input: '' });
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(snapshot(configFile(h)), before);

  // A flag with a new value is stored.
  assert.equal((await run(h, [...args, '--token', 'tok-2'], { input: '' })).code, 0);
  assert.equal(readConfig(h).token, 'tok-2');
});

// ---- The browser opener of -open ---------------------------------------------------------

// The children of `pid` that have ended and were not waited for.
function zombies(pid) {
  const children = fs.readdirSync(`/proc/${pid}/task`).flatMap((tid) =>
    fs.readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean));
  return children.filter((c) => procState(c) === 'Z');
}

test('-open starts the desktop opener once and waits for it', async (t) => {
  const h = tempHome(t);
  const opened = path.join(h, 'opened.txt');
  const bin = fakeBin(t, { 'xdg-open': `echo "$1" >> '${opened}'` });
  const listen = `127.0.0.1:${await freePort()}`;
  const agent = await startOfflineAgent(t, h, { listen, args: ['--open'], env: { PATH: bin.PATH } });
  assert.equal(await waitForLines(opened, 10000, 'the opener'), `http://${listen}/\n`);
  await waitFor(() => zombies(agent.proc.pid).length === 0, 3000, 'the opener to be waited for');
  const stopped = await agent.stop();
  assert.equal(stopped.code, 0, agent.stderr);
});

// The opener is a script that looks programs up by bare name on the agent's PATH. An empty
// PATH entry is the folder it runs in, which must not be the shared one the agent was started
// in: a program planted there by someone else would run as the user.
test('-open: the opener does not find programs in the folder the agent was started in', async (t) => {
  const h = tempHome(t);
  const opened = path.join(h, 'opened.txt');
  const planted = path.join(h, 'planted-ran');
  const bin = fakeBin(t, { 'xdg-open': `vesk-test-browser "$1"; echo "$1" >> '${opened}'` });
  const shared = fakeBin(t, { 'vesk-test-browser': `echo ran > '${planted}'` }).dir;
  fs.chmodSync(shared, 0o1777);
  const agent = await startOfflineAgent(t, h, { args: ['--open'], env: { PATH: `${bin.dir}:/usr/bin:/bin:` }, cwd: shared });
  await waitFor(() => fs.existsSync(opened), 10000, 'the opener');
  assert.equal(fs.existsSync(planted), false, 'the program planted in the starting folder ran');
  assert.equal((await agent.stop()).code, 0, agent.stderr);
});

// ---- The dashboard's address as announced ------------------------------------------------

// Whether this machine can listen on ::1.
async function ipv6Loopback() {
  const srv = net.createServer();
  try {
    srv.listen(0, '::1');
    await once(srv, 'listening');
    return true;
  } catch {
    return false;
  } finally {
    srv.close();
  }
}

test('the banner and -open give the address bound, as a literal; config.json keeps the one given, but never port 0', async (t) => {
  const port = await freePort();
  // The address given, the literal announced, and what config.json keeps: a free port picked
  // for one run could not be found again, so port 0 leaves the saved address as it was.
  const cases = [
    ['127.0.0.1:0', /^http:\/\/127\.0\.0\.1:(\d+)\/$/, '127.0.0.1:8787'],
    [`localhost:${port}`, new RegExp(`^http://127\\.0\\.0\\.1:(${port})/$`), `localhost:${port}`],
  ];
  if (await ipv6Loopback()) cases.push(['[::1]:0', /^http:\/\/\[::1\]:(\d+)\/$/, '127.0.0.1:8787']);
  for (const [listen, literal, saved] of cases) {
    await t.test(listen, async (t) => {
      const h = tempHome(t);
      const opened = path.join(h, 'opened.txt');
      const bin = fakeBin(t, { 'xdg-open': `echo "$1" >> '${opened}'` });
      const agent = await startOfflineAgent(t, h, { listen, args: ['--open'], env: { PATH: bin.PATH } });
      const [, url] = await waitFor(() => agent.stderr.match(/ \| UI (\S+) \| workspace /), 10000, 'the banner');
      const bound = url.match(literal)?.[1];
      assert.ok(bound && bound !== '0', `${listen} announced as ${url}`);
      // The dashboard answers there, to a page loaded from that address.
      const r = await fetch(`${url}api/status`, { headers: { Origin: url.slice(0, -1) } });
      assert.equal(r.status, 200);
      assert.equal(await waitForLines(opened, 10000, 'the opener'), `${url}\n`);
      assert.equal((await agent.stop()).code, 0, agent.stderr);
      assert.equal(readConfig(h).listen, saved);
      // -mcp-config hands an MCP client the address saved.
      const config = await run(h, ['-mcp-config']);
      assert.equal(JSON.parse(config.stdout).mcpServers['orvel-vesk'].args.at(-1), saved);
    });
  }
});
