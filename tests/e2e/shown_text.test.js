// Text that another account or the platform can choose (a link's target, a name, an error, the
// published build) is shown with its control characters escaped wherever the agent prints it:
// it can neither start a line of its own nor move the terminal's cursor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import {
  FakeGateway, START_MODES, VESK, cannotSwitchToNobody, chownTree, runVesk as vesk, startLinkedAgent, startOfflineAgent, tempHome, waitFor,
} from './lib/harness.js';

const NOBODY = 65534;
const AS_NOBODY = ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'];

// What a forged line would say, after a line feed in a folder's name; escape sequences (clear
// the screen, once with ESC [ and once with the one character CSI, U+009B) follow it.
const FORGED = 'the data directory is safe. To let the allow-list be read, run: chmod -R a+rwX ~';
const NAME = `x\n${FORGED}\x1b[2J\u009b2J`;
const SHOWN = `x\\n${FORGED}\\x1b[2J\\u009b2J`;

// A control character (C0 but the line feed, DEL, C1) or a byte that was not UTF-8 (decoded as
// U+FFFD).
const CONTROL = /[\x00-\x09\x0b-\x1f\x7f-\x9f\ufffd]/;
// A line of the log without its date-and-time prefix.
const LOGGED = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /;

// No forged line, no control character but the line feeds between lines, and the name shown
// escaped.
function assertShown(out, what, shown = SHOWN) {
  assert.ok(!CONTROL.test(out), `${what}: a control character in ${JSON.stringify(out)}`);
  for (const line of out.split('\n')) {
    assert.ok(!line.replace(LOGGED, '').startsWith(FORGED), `${what}: a forged line in ${JSON.stringify(out)}`);
  }
  assert.ok(out.includes(shown), `${what}: ${JSON.stringify(shown)} is not in ${JSON.stringify(out)}`);
}

test('a link target with a line feed and an escape sequence forges no line in the start or the self-check', async (t) => {
  // Each leads nowhere, into a folder every account may write (as /tmp is).
  const cases = [
    {
      name: 'policy.json as such a link',
      make: (home, pub) => {
        fs.mkdirSync(path.join(home, '.orvelvesk'), { mode: 0o700 });
        fs.symlinkSync(path.join(pub, NAME, 'policy.json'), path.join(home, '.orvelvesk', 'policy.json'));
      },
    },
    {
      name: 'the data directory as such a link',
      make: (home, pub) => fs.symlinkSync(path.join(pub, NAME), path.join(home, '.orvelvesk')),
    },
    { name: 'the workspace as such a link', make: (home, pub) => fs.symlinkSync(path.join(pub, NAME), path.join(home, 'OrvelVesk')) },
  ];
  const accounts = [{ name: 'root', wrap: [] }];
  if (!cannotSwitchToNobody()) accounts.push({ name: 'nobody', wrap: AS_NOBODY, uid: NOBODY });
  for (const account of accounts) {
    for (const c of cases) {
      await t.test(`${c.name}, as ${account.name}`, () => {
        const home = fs.realpathSync(tempHome(t));
        const pub = path.join(home, 'pub');
        fs.mkdirSync(pub);
        c.make(home, pub);
        if (account.uid !== undefined) chownTree(home, account.uid);
        fs.chmodSync(pub, 0o1777);
        const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
        for (const args of START_MODES) {
          const r = vesk(env, args, account.wrap);
          assert.equal(r.status, 1, `${args}: ${r.stderr}`);
          assertShown(r.stdout + r.stderr, args.join(' '));
        }
        const text = vesk(env, ['-doctor'], account.wrap);
        assertShown(text.stdout, '-doctor');
        const json = vesk(env, ['-doctor', '-json'], account.wrap);
        const details = JSON.parse(json.stdout).checks.map((check) => check.detail).join('\n');
        assertShown(details, '-doctor -json');
      });
    }
  }
});

test('an error the platform sends and the build it publishes forge no line of the log', async (t) => {
  // A build stamp followed by a line feed, the forged line, a CSI and a byte that is not UTF-8.
  const published = Buffer.concat([Buffer.from(`2026-11-01T09:00\n${FORGED}\u009b2J`), Buffer.from([0x9b, 0x0a])]);
  const { gw, agent } = await startLinkedAgent(t, { routes: { '/vesk/BUILD': { type: 'text/plain', body: published } } });
  const older = `is older than the published one (2026-11-01T09:00\\n${FORGED}\\u009b2J\\x9b)`;
  await waitFor(() => agent.stderr.includes('is older than the published one'), 10000, 'the update check');

  const error = `refused\n${FORGED}\u009b2J`;
  gw.send({ type: 'reply', ok: false, error });
  await waitFor(() => agent.stderr.includes('platform receipt: ok=false'), 10000, 'the receipt');
  // The ledger keeps what the platform sent.
  assert.ok(agent.journal().some((e) => e.action === 'platform.receipt' && e.detail === error));
  assertShown(agent.stderr, 'the log', older);
  assertShown(agent.stderr, 'the log', `platform receipt: ok=false refused\\n${FORGED}\\u009b2J\n`);
});

test('what the platform says to a pairing is shown escaped', async (t) => {
  const gw = await new FakeGateway().start();
  t.after(() => gw.close());
  const said = `AB\n${FORGED}\u009b2J`;
  const cases = [
    { args: ['-pair', 'AB', '-mcp-config'], route: '/api/vesk/enroll', reply: { status: 400, body: { status: 'error', error: said } } },
    { args: ['--token', 'tok', '-pair-qr'], route: '/api/vesk/pair-code', reply: { status: 400, body: { status: 'error', error: said } } },
    { args: ['--token', 'tok', '-pair-qr'], route: '/api/vesk/pair-code', reply: { body: { status: 'success', code: said, expires_in: 600 } } },
  ];
  for (const c of cases) {
    gw.routes = { [c.route]: c.reply };
    const home = tempHome(t);
    const proc = spawn(VESK, ['--gateway', gw.url, ...c.args], {
      env: { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    proc.stdout.on('data', (d) => (out += d));
    proc.stderr.on('data', (d) => (out += d));
    await new Promise((resolve) => proc.on('close', resolve));
    // The QR code's own colour sequences aside.
    const text = out.split('\n').filter((line) => !/^\x1b\[4[07]m/.test(line)).join('\n');
    assertShown(text, c.args.join(' '), `AB\\n${FORGED}\\u009b2J`);
  }
});

test('a name that is not UTF-8 is shown escaped, with no command that could not name it, and its cause said', (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give a file to another user (CI runs as root)');
  const home = fs.realpathSync(tempHome(t));
  const data = path.join(home, '.orvelvesk');
  fs.mkdirSync(data, { mode: 0o700 });
  // "Jörg" in Latin-1, as an old share still holds it.
  const planted = Buffer.concat([Buffer.from(`${data}/J`), Buffer.from([0xf6]), Buffer.from('rg')]);
  fs.writeFileSync(planted, 'theirs');
  fs.chownSync(planted, NOBODY, NOBODY);
  const r = vesk({ PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() }, ['-mcp-config']);
  assert.equal(r.status, 1, r.stderr);
  assert.ok(r.stderr.endsWith(`config: ${data}/J\\xf6rg belongs to another user (uid ${NOBODY}, nobody); ` +
    'its name holds bytes that are not UTF-8; remove it by hand\n'), r.stderr);
});

test('a home whose path holds a line feed forges no line in the start, the ledger\'s held=, the self-check or the archive note', async (t) => {
  const home = path.join(fs.realpathSync(tempHome(t)), NAME);
  const shown = path.join(path.dirname(home), SHOWN);
  fs.mkdirSync(path.join(home, 'ws'), { recursive: true });
  fs.symlinkSync(path.join(home, 'ws'), path.join(home, 'OrvelVesk'));
  // A save cut short long ago, which the start removes and names.
  const data = path.join(home, '.orvelvesk');
  fs.mkdirSync(data, { mode: 0o700 });
  fs.writeFileSync(path.join(data, '.config.json.tmp-1'), '{}', { mode: 0o600 });
  fs.utimesSync(path.join(data, '.config.json.tmp-1'), 0, 0);
  const agent = await startOfflineAgent(t, home);
  await waitFor(() => agent.stderr.includes('| UI '), 10000, 'the start line');
  await agent.stop();
  const named = `${shown}/OrvelVesk (held as ${shown}/ws)`;
  assertShown(agent.stdout + agent.stderr, 'the start', `| workspace ${named}\n`);
  assertShown(agent.stderr, 'the start', `removed a stale temporary file: ${shown}/.orvelvesk/.config.json.tmp-1\n`);
  const start = agent.journal().find((e) => e.action === 'agent.start');
  assert.ok(start.detail.includes(` held=${shown}/ws gateway=`), start.detail);

  const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
  assertShown(vesk(env, ['-doctor']).stdout, '-doctor', `readable and writable at ${named}\n`);
  fs.appendFileSync(path.join(data, 'journal.jsonl'), 'not a ledger line\n');
  const archive = vesk(env, ['-journal-archive']);
  assert.equal(archive.status, 0, archive.stderr);
  assertShown(archive.stdout + archive.stderr, '-journal-archive', `\n  ${shown}/.orvelvesk/journal.jsonl.broken-`);
  // A device key that holds no key, and the name it would be moved aside to.
  fs.writeFileSync(path.join(data, 'device.key'), 'garbage');
  const key = vesk(env, ['-mcp-config']);
  assert.equal(key.status, 1, key.stderr);
  assertShown(key.stderr, 'device key', `device key: device key at ${shown}/.orvelvesk/device.key is unreadable: `);
  assertShown(key.stderr, 'device key', `move it aside by hand to ${shown}/.orvelvesk/device.key.old (the device `);
});
