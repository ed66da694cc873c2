// A workspace given by name is held as the walk that judged it found it: a link of another
// account on the way is refused, even when it leads to a folder of the user's own; a folder
// swapped with such a link while the agent starts is either held as the folder or refused,
// never followed to where the link leads; the default workspace is judged as the default one
// however the MCP mode is given it; the start names the folder it holds where that is not the
// path given, and names the workspace's problems with the data directory's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { cannotSwitchToNobody, runVesk, startOfflineAgent, tempHome, waitFor } from './lib/harness.js';
import { startSwapper } from './lib/swap.js';

const NOBODY = 65534;
const STARTS = 40;  // starts while the swap loop runs
const DOCTOR_RUNS = 200;  // self-checks while the swap loop runs

// A private folder of the user's (0700) holding secret.txt.
function privateFolder(t) {
  const dir = tempHome(t);
  fs.writeFileSync(path.join(dir, 'secret.txt'), 'secret');
  return dir;
}

// A folder every account may write, as a team share is.
function share(t) {
  const dir = tempHome(t);
  fs.chmodSync(dir, 0o777);
  return dir;
}

const envOf = (home) => ({ PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() });

test('another account\'s link to a private folder of the user\'s, given as the workspace: the start and the MCP mode stop naming it', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const secret = privateFolder(t);
  const ws = path.join(share(t), 'ws');
  fs.symlinkSync(secret, ws);
  fs.lchownSync(ws, NOBODY, NOBODY);
  const refusal = `workspace: ${ws} is a link of another user (uid ${NOBODY}, nobody); give the folder itself with -workspace`;
  for (const args of [['--no-tray', '--listen', '127.0.0.1:0'], ['--mcp', '--listen', '127.0.0.1:1']]) {
    const r = runVesk(envOf(tempHome(t)), [...args, '--workspace', ws]);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.ok(r.stderr.trimEnd().endsWith(refusal), `${args}: ${r.stderr}`);
    assert.equal(r.stdout, '', args.join(' '));
    assert.deepEqual(fs.readdirSync(secret), ['secret.txt'], args.join(' '));
  }
});

test('the user\'s workspace in a share, swapped with another account\'s link while the agent starts again and again: the folder the link leads to is never held', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const secret = privateFolder(t);
  const dir = share(t);
  const ws = path.join(dir, 'ws');
  fs.mkdirSync(ws);
  const home = tempHome(t);
  const swapper = await startSwapper(t, dir, secret);
  let stopped = false;
  t.after(() => stopped || swapper.stop());
  const outcomes = new Set();
  for (let i = 0; i < STARTS; ++i) {
    const r = runVesk(envOf(home), ['-mcp-config', '--workspace', ws]);
    if (r.status === 0) {
      outcomes.add('held');
    } else {
      assert.match(r.stderr, new RegExp(`is a link of another user \\(uid ${NOBODY}, nobody\\); give the folder itself with -workspace\\n$`));
      outcomes.add('refused');
    }
  }
  const pairs = await swapper.stop();
  stopped = true;
  assert.ok(pairs >= 100, `the loop swapped only ${pairs} times while the agent started`);
  assert.deepEqual(fs.readdirSync(secret), ['secret.txt'], `what was made in the private folder (${[...outcomes]})`);
  assert.ok(fs.existsSync(path.join(ws, 'inbox')), 'the workspace was never held');
});

// The default workspace spelled as the agent's TMPDIR spells it, or through a link of the user's
// to that folder: a TMPDIR given one way to the agent and another way to an MCP client.
const SPELLINGS = [
  { name: 'as TMPDIR spells it', tmpdir: (tmp) => tmp, given: (tmp) => path.join(tmp, 'OrvelVesk') },
  { name: 'through a link to TMPDIR', tmpdir: (tmp) => tmp, given: (tmp, link) => path.join(link, 'OrvelVesk') },
  { name: 'with TMPDIR given through a link', tmpdir: (tmp, link) => link, given: (tmp) => path.join(tmp, 'OrvelVesk') },
];
for (const c of SPELLINGS) {
  test(`the default workspace is judged as the default one when the MCP mode is given it by name, ${c.name}`, (t) => {
    const why = cannotSwitchToNobody();
    if (why) return t.skip(why);
    const tmp = tempHome(t);
    fs.chmodSync(tmp, 0o1777);
    const link = path.join(tempHome(t), 'tmp');
    fs.symlinkSync(tmp, link);
    const theirs = path.join(tmp, 'OrvelVesk');
    fs.mkdirSync(theirs);
    fs.writeFileSync(path.join(theirs, 'planted.txt'), 'theirs');
    fs.chownSync(theirs, NOBODY, NOBODY);
    fs.chmodSync(theirs, 0o777);
    const given = c.given(tmp, link);
    const r = runVesk({ PATH: process.env.PATH, TMPDIR: c.tmpdir(tmp, link) }, ['--mcp', '--listen', '127.0.0.1:1', '--workspace', given]);
    assert.equal(r.status, 1, r.stderr);
    assert.match(r.stderr, new RegExp(`workspace: the workspace ${given} (?:leads to ${theirs}, which )?belongs to another user \\(uid ${NOBODY}, nobody\\); `));
    assert.deepEqual(fs.readdirSync(theirs), ['planted.txt']);
  });
}

// Each: how the workspace is made, what the start line and the self-check call it, and what the
// ledger's agent.start holds of it.
const NAMED = [
  {
    name: 'reached through a link of the user\'s',
    make: (t, ws) => {
      const held = fs.realpathSync(privateFolder(t));
      fs.symlinkSync(held, ws);
      return { named: `${ws} (held as ${held})`, ledger: `workspace=${ws} held=${held} gateway=` };
    },
  },
  {
    name: 'that is another account\'s folder, shared on purpose',
    root: true,
    make: (t, ws) => {
      fs.mkdirSync(ws, { mode: 0o777 });
      fs.chmodSync(ws, 0o777);
      fs.chownSync(ws, NOBODY, NOBODY);
      return { named: `${ws} (a folder of another user (uid ${NOBODY}, nobody))`, ledger: `workspace=${ws} gateway=` };
    },
  },
];
for (const c of NAMED) {
  test(`a workspace ${c.name}: the start line, the ledger and the self-check say so`, async (t) => {
    if (c.root && process.getuid() !== 0) return t.skip('needs root to give a folder to another user');
    const home = tempHome(t);
    const ws = path.join(share(t), 'ws');
    const { named, ledger } = c.make(t, ws);
    const agent = await startOfflineAgent(t, home, { args: ['--workspace', ws] });
    const start = agent.journal().find((e) => e.action === 'agent.start');
    assert.ok(start.detail.startsWith(ledger), start.detail);
    await waitFor(() => agent.stderr.includes(`| workspace ${named}\n`), 10000, 'the start line');
    await agent.stop();
    const r = runVesk(envOf(home), ['-doctor', '--workspace', ws]);
    assert.ok(r.stdout.includes(`readable and writable at ${named}\n`), r.stdout);
  });
}

test('a way to the default workspace that another account swaps in and out while the self-check runs again and again: the default workspace is never accepted open to others', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const home = fs.realpathSync(tempHome(t));
  const own = path.join(home, 'OrvelVesk');
  fs.mkdirSync(own);
  fs.chmodSync(own, 0o777);
  // In a share, the user's link to the home, and another account's folder that it swaps with it.
  const dir = share(t);
  fs.symlinkSync(home, path.join(dir, 'ws.real'));
  fs.mkdirSync(path.join(dir, 'ws', 'OrvelVesk'), { recursive: true });
  fs.chownSync(path.join(dir, 'ws'), NOBODY, NOBODY);
  const given = path.join(dir, 'ws', 'OrvelVesk');
  const swapper = await startSwapper(t, dir, home);
  let stopped = false;
  t.after(() => stopped || swapper.stop());
  const accepted = [];
  for (let i = 0; i < DOCTOR_RUNS; ++i) {
    const r = runVesk(envOf(home), ['-doctor', '-json', '--workspace', given]);
    const check = JSON.parse(r.stdout).checks.find((c) => c.name === 'workspace');
    if (check.status === 'ok' && check.detail.includes(own)) accepted.push(check.detail);
  }
  const pairs = await swapper.stop();
  stopped = true;
  assert.ok(pairs >= 100, `the loop swapped only ${pairs} times while the self-check ran`);
  assert.deepEqual(accepted, [], 'runs that accepted the default workspace open to others');
});

test('a workspace named by a way that leads to the default workspace is judged as the default one', (t) => {
  const home = fs.realpathSync(tempHome(t));
  const own = path.join(home, 'OrvelVesk');
  fs.mkdirSync(own);
  fs.chmodSync(own, 0o777);
  fs.symlinkSync(own, path.join(home, 'alias'));
  fs.symlinkSync(home, path.join(home, 'up'));
  // A link of the user's to the folder itself, and one to the folder that holds it.
  for (const given of [path.join(home, 'alias'), path.join(home, 'up', 'OrvelVesk')]) {
    const refused = runVesk(envOf(home), ['-mcp-config', '--workspace', given]);
    assert.equal(refused.status, 1, `${given}: ${refused.stderr}`);
    assert.match(refused.stderr, / can be written by other users \(mode 0777\); run chmod go-w /, given);
    const check = JSON.parse(runVesk(envOf(home), ['-doctor', '-json', '--workspace', given]).stdout).checks.find((c) => c.name === 'workspace');
    assert.equal(check.status, 'fail', `${given}: ${check.detail}`);
  }
});

test('the start names the workspace\'s problems with the data directory\'s', (t) => {
  const home = tempHome(t);
  const data = path.join(home, '.orvelvesk');
  const ws = path.join(home, 'OrvelVesk');
  for (const dir of [data, ws]) {
    fs.mkdirSync(dir);
    fs.chmodSync(dir, 0o777);
  }
  for (const args of [['-mcp-config'], ['--no-tray', '--listen', '127.0.0.1:0']]) {
    const r = runVesk(envOf(home), args);
    assert.equal(r.status, 1, r.stderr);
    const lines = r.stderr.trimEnd().split('\n').map((l) => l.replace(/^\S+ \S+ /, ''));
    assert.deepEqual(lines, [
      `config: the data directory ${data} can be written by other users (mode 0777); run chmod go-w ${data}`,
      `workspace: the workspace ${ws} can be written by other users (mode 0777); run chmod go-w ${ws}`,
    ], args.join(' '));
  }
});

test('a link of the user\'s as the workspace, into a folder the account cannot enter: named with the link to remove', (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const home = tempHome(t);
  fs.chownSync(home, NOBODY, NOBODY);
  const closed = tempHome(t);  // root's, 0700
  const inner = path.join(closed, 'ws');
  fs.mkdirSync(inner);
  const ws = path.join(home, 'ws');
  fs.symlinkSync(inner, ws);
  fs.lchownSync(ws, NOBODY, NOBODY);
  const asNobody = ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'];
  const r = runVesk(envOf(home), ['-mcp-config', '--workspace', ws], asNobody);
  assert.equal(r.status, 1, r.stderr);
  assert.ok(r.stderr.endsWith(`workspace: ${ws} leads to ${inner}, in ${closed}, which this account cannot enter; remove the link ${ws}\n`), r.stderr);
});

test('-mcp-config hands the MCP mode the default workspace as configured, not the folder its link leads to', (t) => {
  const home = fs.realpathSync(tempHome(t));
  const ws = path.join(home, 'OrvelVesk');
  fs.mkdirSync(path.join(home, 'elsewhere'), { mode: 0o700 });
  fs.symlinkSync(path.join(home, 'elsewhere'), ws);
  const r = runVesk(envOf(home), ['-mcp-config']);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout).mcpServers['orvel-vesk'].args.slice(0, 3), ['--mcp', '--workspace', ws]);
});
