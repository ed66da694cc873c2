// What a start saves in config.json: a workspace only once it was opened, so one the start
// refuses never comes back on a later start; a dashboard address only once the agent was bound
// there; and a workspace only under its own name, so a name that JSON cannot hold (not UTF-8)
// never turns into another folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Agent, VESK, cannotSwitchToNobody, chownTree, freePort, runVesk, tempHome, waitFor } from './lib/harness.js';

const NOBODY = 65534;
const envOf = (home) => ({ PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() });
const readConfig = (home) => JSON.parse(fs.readFileSync(path.join(home, '.orvelvesk', 'config.json'), 'utf8'));

test('a workspace the start refuses is not saved, whatever mode refused it; what the start took is', (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const home = fs.realpathSync(tempHome(t));
  const share = tempHome(t);
  fs.chmodSync(share, 0o777);
  // Another account's link, to a folder of the user's: refused as the workspace.
  const theirs = path.join(share, 'ws');
  fs.symlinkSync(tempHome(t), theirs);
  fs.lchownSync(theirs, NOBODY, NOBODY);
  const modes = [['--no-tray', '--listen', '127.0.0.1:0'], ['-doctor'], ['-mcp-config'], ['--mcp', '--listen', '127.0.0.1:1']];
  for (const args of modes) {
    const r = runVesk(envOf(home), [...args, '--token', `tok ${args[0]}`, '--workspace', theirs]);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.ok((r.stdout + r.stderr).includes(`${theirs} is a link of another user (uid ${NOBODY}, nobody)`), `${args}: ${r.stderr}`);
    const saved = readConfig(home);
    assert.equal(saved.workspace, path.join(home, 'OrvelVesk'), args.join(' '));
    assert.equal(saved.token, `tok ${args[0]}`, `${args}: the other settings given are saved`);
  }
  // A folder the start takes is saved.
  const ours = path.join(share, 'ours');
  assert.equal(runVesk(envOf(home), ['-mcp-config', '--workspace', ours]).status, 0);
  assert.equal(readConfig(home).workspace, ours);
});

test('a -listen where the dashboard cannot be bound is not saved: the next plain start uses the address saved before', async (t) => {
  const home = fs.realpathSync(tempHome(t));
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  t.after(() => taken.close());
  const address = `127.0.0.1:${taken.address().port}`;
  const r = runVesk(envOf(home), ['--no-tray', '--listen', address]);
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /ui server: .*address already in use/);
  assert.equal(readConfig(home).listen, '127.0.0.1:8787');
});

const AS_NOBODY = ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'];

// A home of nobody's whose config.json holds `record`, as written by hand or an earlier build.
function homeOfNobody(t, record) {
  const home = fs.realpathSync(tempHome(t));
  fs.mkdirSync(path.join(home, '.orvelvesk'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.orvelvesk', 'config.json'), JSON.stringify(record), { mode: 0o600 });
  chownTree(home, NOBODY);
  return home;
}

// Starts the agent as nobody, headless, with `args`; gives the URL its dashboard serves once
// the start-up line names it, or, when the start stops, its status and standard error.
async function startAsNobody(t, home, args = []) {
  const [cmd, ...rest] = [...AS_NOBODY, VESK, '--no-tray', ...args];
  const proc = spawn(cmd, rest, { env: envOf(home), cwd: '/', stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('close', (code) => resolve(code)));
  t.after(async () => {
    if (proc.exitCode === null) proc.kill('SIGTERM');
    await exited;
  });
  const url = await waitFor(() => stderr.match(/ \| UI (\S+) \| workspace /)?.[1] || proc.exitCode !== null, 15000, 'the start');
  if (url !== true) return { url };
  return { status: await exited, stderr };
}

test('a one-shot mode uses a -listen for its own run and never saves it: a later plain start serves where it did before', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  // As an ordinary account, which may not bind port 80.
  const listen = `127.0.0.1:${await freePort()}`;
  const home = homeOfNobody(t, { gateway_url: 'ws://127.0.0.1:9/ws/vesk', listen });
  const modes = [['-doctor'], ['-doctor', '-json'], ['-mcp-config'], ['--mcp'], ['-pair-qr'], ['-journal-archive']];
  for (const args of modes) {
    const r = runVesk(envOf(home), [...args, '-listen', '127.0.0.1:80'], AS_NOBODY);
    assert.equal(readConfig(home).listen, listen, `${args}: ${r.stderr}`);
  }
  const started = await startAsNobody(t, home);
  assert.equal(started.url, `http://${listen}/`, started.stderr);
  // Asked by its own account (the dashboard answers no other).
  const asked = spawnSync(AS_NOBODY[0], [...AS_NOBODY.slice(1), process.execPath, '-e',
    'fetch(process.argv[1]).then((r) => console.log(r.status))', `${started.url}api/status`], { cwd: '/', encoding: 'utf8' });
  assert.equal(asked.stdout, '200\n', asked.stderr);
});

test('a dashboard address that cannot be bound stops the start with the way forward, which, followed, starts it', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  t.after(() => taken.close());
  const inUse = `127.0.0.1:${taken.address().port}`;
  const cases = [
    // A port in use, given on the command line.
    [{}, ['-listen', inUse], `ui server: listen tcp ${inUse}: bind: address already in use; give another address with -listen 127.0.0.1:PORT\n`],
    // A port below 1024 that an earlier build saved from a one-shot mode.
    [{ listen: '127.0.0.1:80' }, [], 'ui server: listen tcp 127.0.0.1:80: bind: permission denied; give another address with -listen 127.0.0.1:PORT, PORT 1024 or above\n'],
  ];
  for (const [record, args, said] of cases) {
    const home = homeOfNobody(t, { gateway_url: 'ws://127.0.0.1:9/ws/vesk', ...record });
    const stopped = await startAsNobody(t, home, args);
    assert.equal(stopped.status, 1, stopped.url);
    assert.ok(stopped.stderr.endsWith(said), stopped.stderr);
    // Followed with a port of its own, the start serves there and saves it.
    const listen = `127.0.0.1:${await freePort()}`;
    const followed = await startAsNobody(t, home, ['-listen', listen]);
    assert.equal(followed.url, `http://${listen}/`, followed.stderr);
    assert.equal(readConfig(home).listen, listen);
  }
});

// Runs vesk through sh, so that HOME and the arguments can hold bytes that are not UTF-8 (written
// as printf escapes, after `$B`, which stands for `base`, where they begin with it); gives stdout
// as bytes.
function vesk(base, home, args) {
  const word = (s) => (s.startsWith('$B') ? `"$B$(printf -- '${s.slice(2)}')"` : `"$(printf -- '${s}')"`);
  const script = `HOME=${word(home)} exec "$0" ${args.map(word).join(' ')}`;
  const r = spawnSync('sh', ['-c', script, VESK], {
    env: { PATH: process.env.PATH, TMPDIR: os.tmpdir(), B: base }, input: '', timeout: 60000, cwd: '/',
  });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr.toString() };
}

// Every name below `dir` holding U+FFFD: a folder named by a damaged name.
function damagedNames(dir) {
  const found = [];
  for (const name of fs.readdirSync(dir, { encoding: 'buffer' })) {
    const p = Buffer.concat([Buffer.from(dir), Buffer.from('/'), name]);
    if (name.includes(Buffer.from('\ufffd'))) found.push(p.toString());
    if (fs.lstatSync(p).isDirectory()) found.push(...damagedNames(p));
  }
  return found;
}

const workspaceArg = (stdout) => {
  const args = stdout.toString('latin1').match(/"--workspace",\s*"([^"]*)"/);
  return Buffer.from(args[1], 'latin1');
};

// "café" and "Jörg" in Latin-1, as printf escapes and as the bytes they make.
const CAFE = 'caf\\351';
const JORG = 'J\\366rg';
const bytes = (base, ...parts) => Buffer.concat([Buffer.from(base), ...parts.map((p) => Buffer.from(p.replace(/\\(\d{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8))), 'latin1'))]);

// Each: the home (below `base`), what is there before, the first start's arguments and what it
// says, then what a later plain start uses (its workspace as it hands it to an MCP client), or
// what it says when it refuses. No start makes a folder named with U+FFFD.
const CASES = [
  {
    name: 'a workspace named in Latin-1',
    home: '/home',
    first: ['-mcp-config', '-workspace', `$B/home/${CAFE}`],
    said: (base) => `warning: the workspace ${base}/home/caf\\xe9 is not saved: its name is not UTF-8; give it with -workspace each time`,
    handed: (base) => bytes(base, `/home/${CAFE}`),
    later: (base) => bytes(base, '/home/OrvelVesk'),
  },
  {
    name: 'a home named in Latin-1',
    home: `/${JORG}`,
    first: ['-mcp-config'],
    handed: (base) => bytes(base, `/${JORG}/OrvelVesk`),
    later: (base) => bytes(base, `/${JORG}/OrvelVesk`),
  },
  {
    name: 'a name an earlier build saved damaged',
    home: '/home',
    before: (base) => {
      fs.mkdirSync(path.join(base, 'home', '.orvelvesk'), { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(base, 'home', '.orvelvesk', 'config.json'),
        JSON.stringify({ workspace: `${base}/home/caf\ufffd` }), { mode: 0o600 });
    },
    refused: (base) => `workspace: the workspace ${base}/home/caf\ufffd is not made: its name holds U+FFFD, which stands in for a byte that was not UTF-8 and was lost on the way; give the folder with -workspace by its own name\n`,
  },
];

for (const c of CASES) {
  test(`${c.name}: a later start uses that folder or says why not, and never makes another`, (t) => {
    const base = fs.realpathSync(tempHome(t));
    fs.mkdirSync(bytes(base, c.home));
    c.before?.(base);
    if (c.first) {
      const first = vesk(base, `$B${c.home}`, c.first);
      assert.equal(first.status, 0, first.stderr);
      assert.deepEqual(workspaceArg(first.stdout), c.handed(base), 'the name handed to an MCP client, as it came');
      if (c.said) assert.ok(first.stderr.includes(c.said(base)), first.stderr);
    }
    const later = vesk(base, `$B${c.home}`, ['-mcp-config']);
    if (c.refused) {
      assert.equal(later.status, 1);
      assert.ok(later.stderr.endsWith(c.refused(base)), later.stderr);
    } else {
      assert.equal(later.status, 0, later.stderr);
      assert.deepEqual(workspaceArg(later.stdout), c.later(base));
    }
    assert.deepEqual(damagedNames(base), []);
  });
}

test('the ledger keeps a workspace name that is not UTF-8 as it came, its bytes escaped', async (t) => {
  const home = fs.realpathSync(tempHome(t));
  const agent = new Agent({
    home, gateway: 'ws://127.0.0.1:9/ws/vesk', listen: `127.0.0.1:${await freePort()}`,
    wrap: ['sh', '-c', `exec "$@" -workspace "$(printf '%s/${CAFE}' "$HOME")"`, 'sh'],
  }).start();
  t.after(() => agent.stop());
  const start = await agent.entry((e) => e.action === 'agent.start');
  assert.match(start.detail, new RegExp(`^workspace=${home}/caf\\\\xe9 gateway=`));
  assert.ok(fs.existsSync(bytes(home, `/${CAFE}`, '/inbox')), 'the folder named is the workspace');
});
