// What the start-up refuses before it trusts or stores anything, through the real binary: a
// data directory (or a default workspace in the temporary folder) that is not the user's own,
// a FIFO or socket where a file of its own belongs, and a dashboard address that the dashboard
// could not serve, from -listen or config.json.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Agent, FakeGateway, VESK, cannotSwitchToNobody, dashboardApi, freePort, privateGroupAccount, runVesk as vesk, startOfflineAgent, tempHome, waitFor } from './lib/harness.js';

const NOBODY = 65534;

// No home directory and a private temporary folder: the data directory is TMPDIR/orvelvesk
// and the default workspace TMPDIR/OrvelVesk.
function noHome(t) {
  const tmp = fs.realpathSync(tempHome(t));
  return {
    tmp,
    data: path.join(tmp, 'orvelvesk'),
    workspace: path.join(tmp, 'OrvelVesk'),
    env: { PATH: process.env.PATH, TMPDIR: tmp },
  };
}

// An agent with no home directory and TMPDIR at `home.tmp`, started and ready.
async function startWithoutHome(t, home) {
  const agent = new Agent({
    home: home.tmp, listen: `127.0.0.1:${await freePort()}`, gateway: 'ws://127.0.0.1:9/ws/vesk',
    env: { HOME: undefined, TMPDIR: home.tmp },
  }).start();
  t.after(() => agent.stop());
  await dashboardApi(agent).ready(15000);
  return agent;
}

function folder(dir, mode, uid) {
  fs.mkdirSync(dir);
  fs.chmodSync(dir, mode);
  if (uid !== undefined) fs.chownSync(dir, uid, uid);
}

// Every name under `dir` with its bytes (files), its mode and owner.
function contents(dir) {
  const out = {};
  for (const name of fs.readdirSync(dir)) {
    const p = path.join(dir, name);
    const st = fs.lstatSync(p);
    out[name] = { mode: st.mode, uid: st.uid, bytes: st.isFile() ? fs.readFileSync(p, 'utf8') : null };
  }
  const st = fs.statSync(dir);
  return { mode: st.mode, uid: st.uid, names: out };
}

// The files another account leaves in a data directory it controls: its own gateway, an
// allow-list that lets "echo" run, and a ledger.
function plant(dir, gateway, uid) {
  const files = {
    'config.json': JSON.stringify({ device_id: 'vesk-00000000000000ee', gateway_url: gateway, token: 'theirs', listen: '127.0.0.1:1' }),
    'policy.json': JSON.stringify({ exec: { allow: [{ program: 'echo' }] } }),
    'journal.jsonl': '',
  };
  for (const [name, text] of Object.entries(files)) {
    const p = path.join(dir, name);
    fs.writeFileSync(p, text, { mode: 0o644 });
    if (uid !== undefined) fs.chownSync(p, uid, uid);
  }
}

// A path as a regular expression matches it.
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const ownerText = (dir) => `the data directory ${dir} belongs to another user (uid ${NOBODY}, nobody); move it aside: mv -T ${dir} ${dir}.old, or set HOME`;
const modeText = (dir, what = 'the data directory') => `${what} ${dir} can be written by other users (mode 0777); run chmod go-w ${dir}`;
// What the advice to remove another account's config.json adds.
const PAIRING_AGAIN = ' (the device will then need pairing again: a new config.json gets a new device id)';
// And to remove its device.key: the key is what the platform knows the device by.
const KEY_PAIRING_AGAIN = ' (the device will then need pairing again: a new device.key is a key the platform does not know)';
// The advice for a file others may write: a chmod would not shut out a descriptor opened before.
const replaceAdvice = (p) => `replace it: rm -f ${p}.new && (umask 077 && cp ${p} ${p}.new) && mv ${p}.new ${p} ` +
  '(a program that opened it for writing could still write it after a chmod)';

// ---- The data directory ---------------------------------------------------------------------

test('a data directory that is not the user\'s own stops every mode that uses it, and nothing in it is touched', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give the folder to another user (CI runs as root)');
  const gw = await new FakeGateway().start();
  t.after(() => gw.close());
  const cases = [
    { what: 'owned by uid 65534', make: (d) => folder(d, 0o755, NOBODY), uid: NOBODY, error: ownerText },
    { what: 'mode 0777, our own', make: (d) => folder(d, 0o777), error: (d) => modeText(d) },
    {
      what: 'a link to a folder of mode 0777',
      make: (d) => {
        folder(`${d}-target`, 0o777);
        fs.symlinkSync(`${d}-target`, d);
      },
      error: (d) => modeText(d),
    },
  ];
  const modes = [
    ['--no-tray', '--listen', '127.0.0.1:0'],
    ['--mcp'],
    ['-mcp-config'],
    ['-journal-archive'],
    ['-pair-qr'],
    ['-autostart', '--no-tray', '--listen', '127.0.0.1:0'],
  ];
  for (const c of cases) {
    await t.test(c.what, () => {
      const home = noHome(t);
      c.make(home.data);
      plant(home.data, gw.url, c.uid);
      const before = contents(home.data);
      for (const args of modes) {
        const r = vesk(home.env, args);
        assert.equal(r.status, 1, `${args.join(' ')}: ${r.stderr}`);
        assert.ok(r.stderr.includes(`config: ${c.error(home.data)}\n`), `${args.join(' ')}: ${r.stderr}`);
        assert.equal(r.stdout, '', args.join(' '));
        assert.deepEqual(contents(home.data), before, `${args.join(' ')} changed the folder`);
      }
      // Nothing else was set up either, and the planted gateway was never dialled.
      assert.ok(!fs.existsSync(home.workspace));
      assert.equal(gw.handshakes.length, 0);
    });
  }
});

test('-doctor on a data directory of another user reports it as a fail line and trusts nothing in it', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give the folder to another user (CI runs as root)');
  const home = noHome(t);
  folder(home.data, 0o755, NOBODY);
  plant(home.data, 'ws://127.0.0.1:9/ws/vesk', NOBODY);
  const before = contents(home.data);

  const text = vesk(home.env, ['-doctor']);
  assert.equal(text.status, 1, text.stderr);
  const lines = text.stdout.split('\n');
  assert.equal(lines[2], `[fail] data                 ${ownerText(home.data)}`);
  assert.ok(lines.includes(`[ ok ] workspace            readable and writable at ${home.workspace}`), text.stdout);

  const json = vesk(home.env, ['-doctor', '-json']);
  assert.equal(json.status, 0, json.stderr);
  const checks = Object.fromEntries(JSON.parse(json.stdout).checks.map((c) => [c.name, c]));
  assert.deepEqual(checks.data, { name: 'data', status: 'fail', detail: ownerText(home.data) });
  // The planted allow-list, ledger and settings were not read: deny-all, no ledger, not paired
  // with the planted gateway; the journal and allow-list lines say why.
  const refused = 'the data directory is refused, as the data lines say';
  assert.equal(checks.policy.detail, `could not be read (${refused}); treating the device as deny-all`);
  assert.equal(checks.exec.status, 'warn');
  assert.deepEqual(checks.journal, { name: 'journal', status: 'fail', detail: `the journal could not be opened: ${refused}` });
  assert.ok(!checks.gateway.detail.includes('127.0.0.1:9'), checks.gateway.detail);
  assert.deepEqual(contents(home.data), before);
});

test('a link to a folder of the user\'s own is followed, and a missing data directory is created private', async (t) => {
  const home = noHome(t);
  const real = path.join(home.tmp, 'mine');
  folder(real, 0o700);
  fs.symlinkSync(real, home.data);
  const agent = await startWithoutHome(t, home);
  const status = (await dashboardApi(agent).get('/api/status')).body;
  assert.equal(status.workspace, home.workspace);
  assert.ok(fs.existsSync(path.join(real, 'config.json')));
  assert.ok(fs.lstatSync(home.data).isSymbolicLink(), 'the link stays a link');
  // Opened to others while the agent runs: the live self-check says so, naming the folder
  // the link led to.
  fs.chmodSync(real, 0o777);
  const live = (await dashboardApi(agent).get('/api/doctor')).body.report.checks;
  assert.deepEqual(live[0], { name: 'data', status: 'fail', detail: modeText(real) });
  fs.chmodSync(real, 0o700);
  assert.equal((await agent.stop()).code, 0, agent.stderr);

  // Fresh, with nothing there yet: both folders are made, mode 0700.
  const fresh = noHome(t);
  const r = vesk(fresh.env, ['-mcp-config']);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.statSync(fresh.data).mode & 0o777, 0o700);
  assert.equal(fs.statSync(fresh.workspace).mode & 0o777, 0o700);
});

test('a link of ours as the data directory, in a folder others may write, is refused: they could replace it', async (t) => {
  const cases = [
    { name: 'HOME', env: (open) => ({ HOME: open }), link: '.orvelvesk' },
    { name: 'TMPDIR without HOME', env: (open) => ({ TMPDIR: open }), link: 'orvelvesk' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const h = fs.realpathSync(tempHome(t));
      const mine = path.join(h, 'mine');
      folder(mine, 0o700);
      const open = path.join(h, 'open');
      folder(open, 0o777);
      fs.symlinkSync(mine, path.join(open, c.link));
      const r = vesk({ PATH: process.env.PATH, ...c.env(open) }, ['-mcp-config']);
      assert.equal(r.status, 1, r.stderr);
      assert.ok(r.stderr.endsWith(`config: ${open} can be written by other users (mode 0777), so the data directory ` +
        `below it is not safe; run chmod go-w ${open}\n`), r.stderr);
      assert.deepEqual(fs.readdirSync(mine), [], 'nothing was made through the link');
    });
  }
});

test('the default workspace in the temporary folder must be the user\'s own; a named one may be shared', async (t) => {
  const home = noHome(t);
  folder(home.workspace, 0o777);
  const refused = vesk(home.env, ['-mcp-config']);
  assert.equal(refused.status, 1, refused.stderr);
  assert.ok(refused.stderr.includes(`workspace: ${modeText(home.workspace, 'the workspace')}\n`), refused.stderr);
  assert.equal(refused.stdout, '');
  assert.deepEqual(fs.readdirSync(home.workspace), [], 'nothing made in it');

  const doctor = vesk(home.env, ['-doctor', '-json']);
  const ws = JSON.parse(doctor.stdout).checks.find((c) => c.name === 'workspace');
  assert.deepEqual(ws, { name: 'workspace', status: 'fail', detail: modeText(home.workspace, 'the workspace') });

  // Named on the command line (as -mcp-config hands it to the MCP mode), it is still the default
  // workspace, and judged as one; another folder named there is used as it is.
  const spelled = vesk(home.env, ['-mcp-config', '-workspace', home.workspace]);
  assert.equal(spelled.status, 1, spelled.stderr);
  assert.ok(spelled.stderr.endsWith(`workspace: ${modeText(home.workspace, 'the workspace')}\n`), spelled.stderr);
  const shared = path.join(home.tmp, 'shared');
  folder(shared, 0o777);
  const named = vesk(home.env, ['-mcp-config', '-workspace', shared]);
  assert.equal(named.status, 0, named.stderr);
  assert.equal(fs.statSync(shared).mode & 0o777, 0o777);
});

test('root with HOME set to another account\'s home stops at that folder and creates nothing there', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give the folder to another user (CI runs as root)');
  // As `su` without `-` leaves it: HOME still names the other account's home.
  const home = path.join(fs.realpathSync(tempHome(t)), 'theirs');
  folder(home, 0o755, NOBODY);
  const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
  const why = `${home} is owned by another user (uid ${NOBODY}, nobody), so the data directory below it is not safe; ` +
    'set HOME to your own home folder';
  for (const args of [['--no-tray', '--listen', '127.0.0.1:0'], ['-mcp-config'], ['--mcp'], ['-pair-qr']]) {
    const r = vesk(env, args);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.ok(r.stderr.endsWith(`config: ${why}\n`), `${args}: ${r.stderr}`);
    assert.equal(r.stdout, '', `${args}`);
  }
  // The self-check reports it, and does not make the default workspace there either.
  const doctor = vesk(env, ['-doctor', '-json']);
  const checks = Object.fromEntries(JSON.parse(doctor.stdout).checks.map((c) => [c.name, c]));
  assert.deepEqual(checks.data, { name: 'data', status: 'fail', detail: why });
  assert.equal(checks.workspace.status, 'fail');
  assert.ok(checks.workspace.detail.startsWith(`${home} is owned by another user`), checks.workspace.detail);
  assert.deepEqual(fs.readdirSync(home), [], 'nothing was created in the other account\'s home');
});

// What the advice says of a folder the account cannot remove: another account's data directory,
// or its link, in a shared temporary folder whose sticky bit keeps others from removing it.
test('another account\'s data directory in a sticky temporary folder: the advice is what the account can do', async (t) => {
  const why = process.getuid() === 0 ? cannotSwitchToNobody() : 'needs root to make an ordinary account\'s case';
  if (why) return t.skip(why);
  const asNobody = ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'];
  const cases = [
    { what: 'a folder of root\'s', make: (d) => folder(d, 0o755), text: (d) => `the data directory ${d} belongs to another user (uid 0, root)` },
    {
      what: 'a link of another account',
      make: (d) => {
        folder(`${d}-elsewhere`, 0o755);
        fs.symlinkSync(`${d}-elsewhere`, d);
        fs.lchownSync(d, 4242, 4242);
      },
      text: (d) => `the data directory ${d} is a link made by another user (uid 4242)`,
    },
  ];
  for (const c of cases) {
    await t.test(c.what, () => {
      const top = fs.realpathSync(tempHome(t));
      fs.chmodSync(top, 0o755);
      const tmp = path.join(top, 'tmp');
      folder(tmp, 0o1777);
      const data = path.join(tmp, 'orvelvesk');
      c.make(data);
      const r = vesk({ PATH: process.env.PATH, TMPDIR: tmp }, ['-mcp-config'], asNobody);
      assert.equal(r.status, 1, r.stderr);
      assert.ok(r.stderr.endsWith(`config: ${c.text(data)}; set HOME, or TMPDIR to a folder of your own\n`), r.stderr);
    });
  }
});

// The accounts to try a rule as: this one, and an ordinary one (nobody) where this one is root.
function accounts(t) {
  const list = [{ name: `uid ${process.getuid()}`, uid: process.getuid(), wrap: [] }];
  const why = cannotSwitchToNobody();
  if (why) t.diagnostic(`an ordinary account is not tried: ${why}`);
  else list.push({ name: `uid ${NOBODY}`, uid: NOBODY, wrap: ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'] });
  return list;
}


test('the home is the top: a folder above it that others may write is the administrator\'s; without HOME it stops the start, with advice the account can follow', async (t) => {
  for (const a of accounts(t)) {
    await t.test(a.name, () => {
      const top = fs.realpathSync(tempHome(t));
      fs.chmodSync(top, 0o755);
      // As /srv/grp: root's, set-gid, writable by a group other accounts share.
      const shared = path.join(top, 'grp');
      folder(shared, 0o2775);
      if (process.getuid() === 0) fs.chownSync(shared, 0, NOBODY);
      const home = path.join(shared, 'home');
      folder(home, 0o700, a.uid);
      const r = vesk({ PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() }, ['-mcp-config'], a.wrap);
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(fs.readdirSync(home).sort(), ['.orvelvesk', 'OrvelVesk']);

      // Without a home the chain goes up to "/", and the shared folder counts.
      const tmp = path.join(shared, 'tmp');
      folder(tmp, 0o700, a.uid);
      // Another TMPDIR, away from the shared folder, would help too.
      const advice = a.uid === 0 ? `run chmod go-w ${shared}`
        : `ask the owner of ${shared} (uid 0, root) to run chmod go-w ${shared}, or set HOME, or TMPDIR to a folder of your own`;
      const text = new RegExp(`config: ${escape(shared)} can be written by group nogroup \\(mode 2775\\), which also ` +
        `holds [^;]+, so the data directory below it is not safe; ${escape(advice)}\n$`);
      for (const args of [['--no-tray', '--listen', '127.0.0.1:0'], ['-mcp-config']]) {
        const refused = vesk({ PATH: process.env.PATH, TMPDIR: tmp }, args, a.wrap);
        assert.equal(refused.status, 1, `${args}: ${refused.stderr}`);
        assert.match(refused.stderr, text, `${args}`);
      }
      assert.deepEqual(fs.readdirSync(tmp), [], 'nothing was made below the shared folder');
    });
  }
});

test('a file of another account in an otherwise private data directory stops the start, named', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give files to another user (CI runs as root)');
  const gw = await new FakeGateway().start();
  t.after(() => gw.close());
  const give = (p) => fs.lchownSync(p, NOBODY, NOBODY);
  const cases = [
    { name: 'config.json', make: (p) => fs.writeFileSync(p, '{}') },
    { name: 'policy.json', make: (p) => fs.writeFileSync(p, JSON.stringify({ exec: { allow: [{ program: 'echo' }] } })) },
    { name: 'device.key', make: (p) => fs.writeFileSync(p, 'x'.repeat(64)) },
    { name: 'jobs', make: (p) => fs.mkdirSync(p) },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const h = fs.realpathSync(tempHome(t));
      const data = path.join(h, '.orvelvesk');
      folder(data, 0o700);
      c.make(path.join(data, c.name));
      give(path.join(data, c.name));
      const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
      const advice = (c.name === 'jobs' ? `ask its owner (uid ${NOBODY}, nobody) to remove it` : `remove it: rm ${data}/${c.name}`) +
        ({ 'config.json': PAIRING_AGAIN, 'device.key': KEY_PAIRING_AGAIN }[c.name] ?? '');
      const why = `${data}/${c.name} belongs to another user (uid ${NOBODY}, nobody); ${advice}`;
      const before = contents(data);
      for (const args of [['--no-tray', '--listen', '127.0.0.1:0'], ['-mcp-config'], ['-journal-archive']]) {
        const r = vesk(env, args);
        assert.equal(r.status, 1, `${args}: ${r.stderr}`);
        assert.ok(r.stderr.endsWith(`config: ${why}\n`), `${args}: ${r.stderr}`);
      }
      assert.ok(!fs.existsSync(path.join(h, 'OrvelVesk')), 'no workspace was made');
      const text = vesk(env, ['-doctor']);
      assert.equal(text.status, 1, text.stderr);
      assert.equal(text.stdout.split('\n')[2], `[fail] data                 ${why}`);
      const json = JSON.parse(vesk(env, ['-doctor', '-json']).stdout);
      assert.deepEqual(json.checks[0], { name: 'data', status: 'fail', detail: why });
      assert.deepEqual(contents(data), before, 'nothing in the folder was touched');
    });
  }

  await t.test('a link to a file of another account', () => {
    const h = fs.realpathSync(tempHome(t));
    const data = path.join(h, '.orvelvesk');
    folder(data, 0o700);
    const target = path.join(h, 'policy.json');
    fs.writeFileSync(target, JSON.stringify({ exec: { allow: [{ program: 'echo' }] } }));
    give(target);
    fs.symlinkSync(target, path.join(data, 'policy.json'));
    const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
    const r = vesk(env, ['-mcp-config']);
    assert.equal(r.status, 1, r.stderr);
    assert.ok(r.stderr.endsWith(`config: ${data}/policy.json leads to ${target}, which belongs to another user ` +
      `(uid ${NOBODY}, nobody); remove the link ${data}/policy.json\n`), r.stderr);
  });

  // What happens when the advice for an open folder is followed: another account wrote its
  // settings there first (its gateway, token and dashboard address), then the user ran chmod 700.
  await t.test('settings planted while the folder was open are refused after chmod 700', async () => {
    const tmp = noHome(t);
    folder(tmp.data, 0o777);
    const port = await freePort();
    const planted = path.join(tmp.data, 'config.json');
    fs.writeFileSync(planted, JSON.stringify({ gateway_url: gw.url, token: 'theirs', workspace: '/',
      listen: `127.0.0.1:${port}` }));
    give(planted);
    const first = vesk(tmp.env, ['--no-tray']);
    assert.equal(first.status, 1, first.stderr);
    // Both problems at once: the open folder, and what was planted in it.
    assert.ok(first.stderr.includes(`config: ${modeText(tmp.data)}\n`), first.stderr);
    // Where others may still rename what is in it, it is removed once the folder is closed, as
    // the same round advises.
    assert.ok(first.stderr.endsWith(`config: ${planted} belongs to another user (uid ${NOBODY}, nobody); ` +
      `once chmod go-w ${tmp.data} has run, remove it: rm ${planted}${PAIRING_AGAIN}\n`),
      first.stderr);
    fs.chmodSync(tmp.data, 0o700);
    const r = spawnSync(VESK, ['--no-tray'], { env: tmp.env, input: '', encoding: 'utf8', timeout: 20000 });
    assert.equal(r.status, 1, `the agent went on with the planted settings: ${r.stderr}`);
    assert.ok(r.stderr.endsWith(`config: ${planted} belongs to another user (uid ${NOBODY}, nobody); remove it: rm ${planted}${PAIRING_AGAIN}\n`), r.stderr);
    assert.ok(!r.stderr.includes('| UI '), 'the planted address was never served');
    assert.equal(gw.handshakes.length, 0, 'the planted gateway was never dialled');
  });
});

// What stands in the data directory where a file of the agent's own belongs.
const NOT_FILES = {
  FIFO: (p) => execFileSync('mkfifo', ['-m', '600', p]),
  socket: (p) => execFileSync('python3', ['-c', 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])', p]),
};

test('a FIFO or socket in place of a file the start reads from the data directory stops every mode at once, named', async (t) => {
  const cases = [
    { name: 'config.json', kind: 'FIFO', pairing: PAIRING_AGAIN },
    { name: 'config.json', kind: 'socket', pairing: PAIRING_AGAIN },
    { name: 'device.key', kind: 'FIFO', pairing: KEY_PAIRING_AGAIN },
    { name: 'journal.jsonl', kind: 'FIFO', pairing: '' },
  ];
  for (const c of cases) {
    await t.test(`${c.name}: a ${c.kind}`, () => {
      const h = fs.realpathSync(tempHome(t));
      const data = path.join(h, '.orvelvesk');
      folder(data, 0o700);
      const file = path.join(data, c.name);
      NOT_FILES[c.kind](file);
      // Named with the data directory's other problems, before anything in it is read.
      const why = `${file} is not a file; remove it: rm ${file}${c.pairing}`;
      const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
      // A start that waited on the FIFO would end only at the time limit, killed (by SIGKILL:
      // one that waits may hold the stop signals blocked).
      const run = (args) => spawnSync(VESK, args, { env, input: '', encoding: 'utf8', timeout: 20000, killSignal: 'SIGKILL', cwd: '/' });
      for (const args of [['--no-tray', '--listen', '127.0.0.1:0'], ['-mcp-config']]) {
        const r = run(args);
        assert.equal(r.status, 1, `${args}: ${r.signal ?? ''} ${r.stderr}`);
        assert.ok(r.stderr.endsWith(`config: ${why}\n`), `${args}: ${r.stderr}`);
      }
      const r = run(['-doctor', '-json']);
      assert.equal(r.status, 0, `${r.signal ?? ''} ${r.stderr}`);
      assert.deepEqual(JSON.parse(r.stdout).checks[0], { name: 'data', status: 'fail', detail: why });
      assert.ok(fs.lstatSync(file)[`is${c.kind === 'FIFO' ? 'FIFO' : 'Socket'}`](), 'what stood there was left alone');
    });
  }
});

// Files of the user's own that others can still change: left open to them (as `chmod -R 777`
// and then the advised `chmod 700` of the folder alone leaves them), or reached through a link
// into a folder they may write, where the allow-list could be swapped after the start.
test('a file of ours in the data directory that others may write, or swap through a link, stops the start, named', async (t) => {
  const cases = [
    { name: 'config.json', make: (p) => { fs.writeFileSync(p, '{}'); fs.chmodSync(p, 0o666); },
      why: (p) => `${p} can be written by other users (mode 0666); ${replaceAdvice(p)}` },
    { name: 'jobs', make: (p) => folder(p, 0o777),
      why: (p) => `${p} can be written by other users (mode 0777); run chmod go-w ${p}` },
    { name: 'policy.json',
      make: (p, h) => {
        folder(path.join(h, 'shared'), 0o777);
        fs.writeFileSync(path.join(h, 'shared', 'policy.json'), JSON.stringify({ exec: { allow: [] } }));
        fs.symlinkSync(path.join(h, 'shared', 'policy.json'), p);
      },
      why: (p, h) => `${h}/shared can be written by other users (mode 0777), so what ${p} leads to below it ` +
        `is not safe; run chmod go-w ${h}/shared` },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const h = fs.realpathSync(tempHome(t));
      const data = path.join(h, '.orvelvesk');
      folder(data, 0o700);
      const entry = path.join(data, c.name);
      c.make(entry, h);
      const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
      const why = c.why(entry, h);
      const before = contents(data);
      for (const args of [['--no-tray', '--listen', '127.0.0.1:0'], ['-mcp-config']]) {
        const r = vesk(env, args);
        assert.equal(r.status, 1, `${args}: ${r.stderr}`);
        assert.ok(r.stderr.endsWith(`config: ${why}\n`), `${args}: ${r.stderr}`);
      }
      const json = JSON.parse(vesk(env, ['-doctor', '-json']).stdout);
      assert.deepEqual(json.checks[0], { name: 'data', status: 'fail', detail: why });
      assert.deepEqual(contents(data), before, 'nothing in the folder was touched');
    });
  }
});

test('the default workspace in the temporary folder: a link of another account is refused, ours is followed', async (t) => {
  const home = noHome(t);
  const mine = path.join(home.tmp, 'mine');
  folder(mine, 0o700);
  fs.symlinkSync(mine, home.workspace);
  if (process.getuid() === 0) {
    await t.test('a link made by another account', () => {
      fs.lchownSync(home.workspace, NOBODY, NOBODY);
      const why = `the workspace ${home.workspace} is a link made by another user (uid ${NOBODY}, nobody); move it aside: mv -T ${home.workspace} ${home.workspace}.old, or set HOME`;
      const r = vesk(home.env, ['-mcp-config']);
      assert.equal(r.status, 1, r.stderr);
      assert.ok(r.stderr.endsWith(`workspace: ${why}\n`), r.stderr);
      const json = JSON.parse(vesk(home.env, ['-doctor', '-json']).stdout);
      assert.deepEqual(json.checks.find((c) => c.name === 'workspace'), { name: 'workspace', status: 'fail', detail: why });
      assert.deepEqual(fs.readdirSync(mine), [], 'nothing was made through the link');
      fs.lchownSync(home.workspace, 0, 0);
    });
  } else {
    t.diagnostic('the link of another account needs root (CI runs as root)');
  }
  await t.test('a link of our own is opened by the folder it leads to, and named with it', async () => {
    const agent = await startWithoutHome(t, home);
    assert.equal((await dashboardApi(agent).get('/api/status')).body.workspace, mine);
    const named = `${home.workspace} (held as ${mine})`;
    assert.ok(agent.stderr.includes(`| workspace ${named}\n`), agent.stderr);
    const ledger = fs.readFileSync(path.join(home.data, 'journal.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    assert.match(ledger.find((e) => e.action === 'agent.start').detail, new RegExp(`^workspace=${home.workspace} held=${mine} gateway=`));
    // Re-pointed later, the link no longer matters: the workspace stays where it was checked.
    const other = path.join(home.tmp, 'other');
    folder(other, 0o700);
    fs.unlinkSync(home.workspace);
    fs.symlinkSync(other, home.workspace);
    const live = (await dashboardApi(agent).get('/api/doctor')).body.report.checks;
    assert.deepEqual(live.find((c) => c.name === 'workspace'),
      { name: 'workspace', status: 'ok', detail: `readable and writable at ${named}` });
    assert.deepEqual(fs.readdirSync(other), []);
    assert.equal((await agent.stop()).code, 0, agent.stderr);
  });
});

// ---- The dashboard's address ----------------------------------------------------------------

const dataDir = (h) => path.join(fs.realpathSync(h), '.orvelvesk');
const configFile = (h) => path.join(dataDir(h), 'config.json');
const BANNER = '| UI ';

test('a -listen value the dashboard would refuse is a command-line error, and nothing is saved', async (t) => {
  const cases = [
    ['nonsense', 'the dashboard listens only on 127.0.0.1, localhost or [::1], not nonsense'],
    ['0.0.0.0:28794', 'the dashboard listens only on 127.0.0.1, localhost or [::1], not 0.0.0.0:28794'],
    ['127.0.0.1:http', "the dashboard's port must be a number from 0 to 65535, not 127.0.0.1:http"],
  ];
  for (const [value, why] of cases) {
    await t.test(value, () => {
      const h = tempHome(t);
      const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
      for (const args of [['--no-tray', '-listen', value], [`--listen=${value}`, '-mcp-config']]) {
        const r = vesk(env, args);
        assert.equal(r.status, 2, r.stderr);
        assert.ok(r.stderr.startsWith(`invalid value "${value}" for flag -listen: ${why}\nUsage of `), r.stderr);
        assert.equal(r.stdout, '');
        assert.ok(!r.stderr.includes(BANNER));
        assert.ok(!fs.existsSync(path.join(h, '.orvelvesk')), 'nothing created');
      }
      // An existing settings file keeps its bytes.
      fs.mkdirSync(path.join(h, '.orvelvesk'), { mode: 0o700 });
      fs.writeFileSync(configFile(h), '{"listen":"127.0.0.1:8787"}', { mode: 0o600 });
      assert.equal(vesk(env, ['--no-tray', '-listen', value]).status, 2);
      assert.equal(fs.readFileSync(configFile(h), 'utf8'), '{"listen":"127.0.0.1:8787"}');
    });
  }
});

test('a "listen" in config.json that the dashboard refuses stops the start, and -listen overrides it', async (t) => {
  const h = tempHome(t);
  const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
  const stored = { device_id: 'vesk-00000000000000aa', device_name: 'desk', gateway_url: 'ws://127.0.0.1:9/ws/vesk',
    token: '', workspace: path.join(h, 'OrvelVesk'), listen: '0.0.0.0:28794', portal_url: 'https://p.invalid/' };
  fs.mkdirSync(path.join(h, '.orvelvesk'), { mode: 0o700 });
  fs.writeFileSync(configFile(h), JSON.stringify(stored), { mode: 0o600 });
  const message = `config: "listen" in ${configFile(h)} is refused: the dashboard listens only on 127.0.0.1, ` +
    'localhost or [::1], not 0.0.0.0:28794; correct it there, or start with -listen 127.0.0.1:8787, which overrides it\n';
  for (const args of [['--no-tray'], ['-mcp-config'], ['--mcp']]) {
    const r = vesk(env, args);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.ok(r.stderr.endsWith(message), `${args}: ${r.stderr}`);
    assert.equal(r.stdout, '', `${args} printed something`);
    assert.ok(!r.stderr.includes(BANNER));
    assert.equal(JSON.parse(fs.readFileSync(configFile(h), 'utf8')).listen, '0.0.0.0:28794');
  }
  // The modes that do not use the address are not held up by it.
  assert.match(vesk(env, ['-doctor', '-json']).stdout, /"checks"/);

  // -listen overrides it, and like every settings flag it is stored.
  const listen = `127.0.0.1:${await freePort()}`;
  const agent = new Agent({ home: h, listen }).start();
  t.after(() => agent.stop());
  await dashboardApi(agent).ready(15000);
  assert.equal((await agent.stop()).code, 0, agent.stderr);
  assert.equal(JSON.parse(fs.readFileSync(configFile(h), 'utf8')).listen, listen);
  const r = vesk(env, ['-mcp-config']);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout).mcpServers['orvel-vesk'].args.slice(-2), ['--listen', listen]);
});

// ---- The saved workspace ------------------------------------------------------------------

// vesk run in `cwd` with `env`: its exit status and everything it printed.
const runIn = (cwd, env, args) => spawnSync(VESK, args, { cwd, env, input: '', encoding: 'utf8', timeout: 60000 });
const doctorLine = (status, detail) => `${status} ${'workspace'.padEnd(20)} ${detail}`;

test('a relative HOME is no home: the first start stops, naming it, and a later start from another folder makes nothing there', async (t) => {
  const h = fs.realpathSync(tempHome(t));
  const elsewhere = fs.realpathSync(tempHome(t));
  const relative = { PATH: process.env.PATH, HOME: path.basename(h), TMPDIR: os.tmpdir() };
  const message = `HOME (${path.basename(h)}) is a relative path, which names another folder for every folder ` +
    'the agent is started in; set HOME to a folder of your own, as an absolute path';
  for (const [args, out] of [[['-mcp-config'], 'stderr'], [['-doctor'], 'stdout']]) {
    const r = runIn(path.dirname(h), relative, args);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.ok(r[out].includes(message), `${args}: ${r[out]}`);
    assert.deepEqual(fs.readdirSync(h), [], `${args} made something`);
  }
  const r = runIn(elsewhere, { ...relative, HOME: h }, ['-mcp-config']);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(fs.readdirSync(elsewhere), []);
  assert.equal(JSON.parse(fs.readFileSync(configFile(h), 'utf8')).workspace, path.join(h, 'OrvelVesk'));
});

test('a relative "workspace" in config.json is refused, and -workspace given relative is stored absolute', async (t) => {
  const h = fs.realpathSync(tempHome(t));
  const elsewhere = fs.realpathSync(tempHome(t));
  const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
  fs.mkdirSync(dataDir(h), { mode: 0o700 });
  const stored = JSON.stringify({ device_id: 'vesk-00000000000000ab', gateway_url: 'ws://127.0.0.1:9/ws/vesk',
    workspace: 'rel/ws', listen: '127.0.0.1:8787', portal_url: 'https://p.invalid/' });
  fs.writeFileSync(configFile(h), stored, { mode: 0o600 });
  const message = `"workspace" in ${configFile(h)} is relative (rel/ws); write an absolute path there, ` +
    'or start with -workspace and an absolute path, which overrides it';
  for (const args of [['-mcp-config'], ['--no-tray', '--listen', '127.0.0.1:0']]) {
    const r = runIn(elsewhere, env, args);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.ok(r.stderr.endsWith(`config: ${message}\n`), `${args}: ${r.stderr}`);
  }
  const doctor = runIn(elsewhere, env, ['-doctor']);
  assert.equal(doctor.status, 1, doctor.stderr);
  assert.ok(doctor.stdout.includes(doctorLine('[fail]', message)), doctor.stdout);
  assert.deepEqual(fs.readdirSync(elsewhere), [], 'something was made in the folder started from');
  assert.equal(fs.readFileSync(configFile(h), 'utf8'), stored);

  const r = runIn(elsewhere, env, ['-mcp-config', '-workspace', 'ws']);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(JSON.parse(fs.readFileSync(configFile(h), 'utf8')).workspace, path.join(elsewhere, 'ws'));
});

// A drive that is not mounted leaves its link leading to nothing: named all the same.
for (const c of [{ name: 'to a folder', target: (t) => fs.realpathSync(tempHome(t)) }, { name: 'to nothing', target: () => '/nonexistent/photos' }]) {
  test(`a standard folder that is a link leading out of the workspace ${c.name} is named at the start and by -doctor`, async (t) => {
    const h = fs.realpathSync(tempHome(t));
    const photos = c.target(t);
    const ws = path.join(h, 'OrvelVesk');
    fs.mkdirSync(ws, { mode: 0o700 });
    fs.symlinkSync(photos, path.join(ws, 'raw'));
    const warning = `${ws}/raw is a link to ${photos}, outside the workspace; files there cannot be reached`;
    const agent = await startOfflineAgent(t, h);
    await waitFor(() => agent.stderr.includes(BANNER), 10000, 'the banner');
    assert.ok(agent.stderr.includes(`warning: ${warning}\n`), agent.stderr);
    assert.equal((await agent.stop()).code, 0, agent.stderr);
    const r = vesk({ PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() }, ['-doctor']);
    assert.ok(r.stdout.includes(doctorLine('[warn]', warning)), r.stdout);
  });
}

// ---- Ordinary set-ups pass ------------------------------------------------------------------

test('group write by the owner\'s private group is nobody else\'s: root\'s 0664 policy.json starts, one of a shared group is refused', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root, whose group on Debian has no other account (CI runs as root)');
  const h = fs.realpathSync(tempHome(t));
  const data = path.join(h, '.orvelvesk');
  // As an account with umask 002 leaves them: the folder, a folder in it and the allow-list
  // written by hand.
  folder(data, 0o775);
  folder(path.join(data, 'notes'), 0o775);
  const policy = path.join(data, 'policy.json');
  fs.writeFileSync(policy, JSON.stringify({ exec: { allow: [{ program: 'echo' }] } }), { mode: 0o664 });
  fs.chmodSync(policy, 0o664);
  const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
  const report = JSON.parse(vesk(env, ['-doctor', '-json']).stdout);
  assert.equal(report.checks.find((c) => c.name === 'data'), undefined, JSON.stringify(report.checks[0]));
  assert.deepEqual(report.checks.find((c) => c.name === 'policy'), { name: 'policy', status: 'ok', detail: 'allowed programs: echo' });
  // Started and serving. (A stop signal right after the start may still end the process by
  // its default action, before the agent's watcher takes it over, so the exit is not asked.)
  const agent = await startOfflineAgent(t, h);
  await dashboardApi(agent).ready(15000);
  await agent.stop();

  fs.chownSync(policy, 0, NOBODY);
  // Named with the group and who else is in it (nobody and the system's own accounts).
  const why = new RegExp(`^${escape(policy)} can be written by group nogroup \\(mode 0664\\), which also holds ` +
    `[^;]*\\bnobody\\b[^;]*; ${escape(replaceAdvice(policy))}$`);
  const r = vesk(env, ['--no-tray', '--listen', '127.0.0.1:0']);
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr.trimEnd().split('\n').pop().replace(/^.*? config: /, ''), why);
  const check = JSON.parse(vesk(env, ['-doctor', '-json']).stdout).checks[0];
  assert.equal(check.name, 'data');
  assert.equal(check.status, 'fail');
  assert.match(check.detail, why);
});

test('a link of ours that leads nowhere is judged by the folder it leads into: an editor\'s lock link passes, one into an open folder is refused', async (t) => {
  const h = fs.realpathSync(tempHome(t));
  const data = path.join(h, '.orvelvesk');
  folder(data, 0o700);
  // What Emacs keeps while a buffer of policy.json has unsaved changes.
  fs.symlinkSync(`${os.userInfo().username}@host.4242:1765000000`, path.join(data, '.#policy.json'));
  const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
  // Started and serving. (A stop signal right after the start may still end the process by
  // its default action, before the agent's watcher takes it over, so the exit is not asked.)
  const agent = await startOfflineAgent(t, h);
  await dashboardApi(agent).ready(15000);
  await agent.stop();

  const open = path.join(h, 'open');
  folder(open, 0o777);
  const entry = path.join(data, '.#config.json');
  fs.symlinkSync(path.join(open, 'nothing', 'here'), entry);
  const why = `${entry} leads to ${path.join(open, 'nothing', 'here')}, which does not exist yet, in ${open}, ` +
    `which can be written by other users (mode 0777); remove the link '${entry}'`;
  for (const args of [['--no-tray', '--listen', '127.0.0.1:0'], ['-mcp-config']]) {
    const r = vesk(env, args);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.ok(r.stderr.endsWith(`config: ${why}\n`), `${args}: ${r.stderr}`);
  }
  assert.deepEqual(JSON.parse(vesk(env, ['-doctor', '-json']).stdout).checks[0], { name: 'data', status: 'fail', detail: why });
});

// An ordinary account as Ubuntu makes it, "ann" with a group of her own and umask 002, added
// for the test in a mount namespace of its own (a copy of the account database bound over
// /etc/passwd and /etc/group), then run in a user namespace that maps only her, as toolbox and
// Flatpak-style sandboxes do: root's folders above her home show as the overflow uid.
test('an ordinary account with umask 002, in a user namespace that maps only the user: the folders above the home do not count, her group is her own', async (t) => {
  if (cannotSwitchToNobody()) return t.skip(cannotSwitchToNobody());
  const uid = 4242;
  const top = fs.realpathSync(tempHome(t));
  fs.chmodSync(top, 0o755);
  const wrap = privateGroupAccount(top, uid, ['unshare', '-U', '--map-current-user']);
  const probe = spawnSync(wrap[0], [...wrap.slice(1), 'sh', '-c', 'stat -c %u /; id -un; umask'], { encoding: 'utf8', cwd: '/' });
  if (probe.status !== 0) return t.skip(`no mount and user namespaces for uid ${uid} here: ${probe.stderr}`);
  assert.deepEqual(probe.stdout.trim().split('\n'), [String(NOBODY), 'ann', '0002'], 'root\'s folders show as the overflow uid');
  const home = path.join(top, 'home');
  folder(home, 0o775, uid);
  // The allow-list written by hand, as her umask leaves it.
  const data = path.join(home, '.orvelvesk');
  folder(data, 0o775, uid);
  const policy = path.join(data, 'policy.json');
  fs.writeFileSync(policy, JSON.stringify({ exec: { allow: [{ program: 'echo' }] } }));
  fs.chmodSync(policy, 0o664);
  fs.chownSync(policy, uid, uid);
  const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
  const report = JSON.parse(vesk(env, ['-doctor', '-json'], wrap).stdout);
  const byName = Object.fromEntries(report.checks.map((c) => [c.name, c]));
  assert.equal(byName.data, undefined, JSON.stringify(byName.data));
  assert.deepEqual(byName.workspace, { name: 'workspace', status: 'ok', detail: `readable and writable at ${home}/OrvelVesk` });
  assert.equal(byName.journal.status, 'ok', byName.journal.detail);
  assert.deepEqual(byName.policy, { name: 'policy', status: 'ok', detail: 'allowed programs: echo' });

  const agent = new Agent({ home, listen: `127.0.0.1:${await freePort()}`, gateway: 'ws://127.0.0.1:9/ws/vesk', wrap, cwd: '/' }).start();
  t.after(() => agent.stop());
  await agent.entry((e) => e.action === 'agent.start', 15000, 'agent.start');
  await waitFor(() => agent.stderr.includes(`| workspace ${home}/OrvelVesk\n`), 10000, 'the start-up lines');

  // The same allow-list with a group other accounts share is another matter.
  await agent.stop();
  fs.chownSync(policy, uid, NOBODY);
  const refused = vesk(env, ['-mcp-config'], wrap);
  assert.equal(refused.status, 1, refused.stderr);
  assert.match(refused.stderr, new RegExp(`config: ${escape(policy)} can be written by group nogroup \\(mode 0664\\), ` +
    `which also holds [^;]*\\bnobody\\b[^;]*; ${escape(replaceAdvice(policy))}\n$`));
});
