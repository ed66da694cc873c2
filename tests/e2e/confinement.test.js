// Confined runs and the program look-up against the real agent. The folders a run may write
// are handed to bubblewrap by descriptor, so a folder swapped for a link just before
// bubblewrap starts leads nowhere outside; an older bubblewrap (no --bind-fd) binds by path,
// and the self-check says so. A bare program name is never found in the folder the agent
// was started in, whatever PATH holds. A working folder the agent may not enter is named as
// the run gave it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  VESK, cannotSwitchToNobody, chownTree, consentApi, dashboardApi,
  privateGroupAccount, startAgentAs, startLinkedAgent, tempHome,
} from './lib/harness.js';

const BWRAP = '/usr/bin/bwrap';

// A fresh folder holding one executable script `name`, removed after the test.
function scriptFolder(t, name, lines) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-bin-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, name), ['#!/bin/sh', ...lines, ''].join('\n'), { mode: 0o755 });
  return dir;
}

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function toolCall(gw, id, argv) {
  return gw.request({ type: 'tool_call', id, capability: 'exec.sandboxed', args: { argv } }, 20000);
}

test('the write folder is bound by descriptor: swapped for a link just before bubblewrap starts, nothing lands outside', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  // Stands in for bubblewrap: logs its arguments and, when asked, swaps the write folder
  // for a relative link to a private folder outside the workspace, after the agent's checks
  // and before the real bubblewrap binds anything, as another account that may write the
  // workspace could.
  const bin = scriptFolder(t, 'bwrap', [
    `[ "$1" = --help ] && exec ${BWRAP} --help`,
    'printf "%s\n" "$*" >> "$HOME/bwrap.log"',
    'if [ -e "$HOME/swap" ]; then',
    '  rm "$HOME/swap"; cd "$HOME/OrvelVesk/out" && mv w w-aside && ln -s ../../outside w',
    'fi',
    `exec ${BWRAP} "$@"`,
  ]);
  const { agent, home } = await startLinkedAgent(t, {
    env: { PATH: `${bin}:/usr/bin:/bin` }, policy: [{ program: 'sh' }],
  });
  const outside = path.join(home, 'outside');
  fs.mkdirSync(outside, { mode: 0o700 });
  const w = path.join(agent.workspace, 'out', 'w');
  const consent = await consentApi(agent);
  // A local client's run in the write folder out/w, approved.
  const run = async (script) => {
    const reply = fetch(`http://${agent.listen}/api/agent`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ op: 'exec', argv: ['sh', '-c', script], dir: 'out', write_dir: 'out/w' }),
    }).then((r) => r.json());
    await consent.decide((q) => q.kind === 'exec', true);
    return reply;
  };

  // An approved write lands in the folder bound by descriptor (made for the run).
  const first = await run(`echo one > ${w}/one.txt`);
  assert.equal(first.ok, true, first.error);
  assert.equal(first.result.exit_code, 0, first.result.stderr);
  assert.equal(fs.readFileSync(path.join(w, 'one.txt'), 'utf8'), 'one\n');
  const log = fs.readFileSync(path.join(home, 'bwrap.log'), 'utf8');
  assert.match(log, new RegExp(` --bind-fd \\d+ ${escape(w)} `), log);
  assert.doesNotMatch(log, / --bind /, log);

  fs.writeFileSync(path.join(home, 'swap'), '');
  const second = await run(`echo two > ${w}/two.txt; echo two > w/rel.txt`);
  assert.equal(fs.existsSync(path.join(home, 'swap')), false, 'the swap was made');
  assert.deepEqual(fs.readdirSync(outside), []);
  // Bubblewrap 0.8 sees that the mount point is no longer the folder it was given and does
  // not start the program; one that followed the link would still mount that folder.
  assert.equal(second.ok, true, second.error);
  if (second.result.exit_code !== 0) assert.match(second.result.stderr, /^bwrap: /);
  for (const f of ['two.txt', 'rel.txt']) {
    assert.equal(fs.existsSync(path.join(agent.workspace, 'out', 'w-aside', f)), second.result.exit_code === 0, f);
  }
});

test('an older bubblewrap (no --bind-fd) binds by path, and the self-check says so', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  const bin = scriptFolder(t, 'bwrap', [
    `if [ "$1" = --help ]; then ${BWRAP} --help | grep -v -- '-bind-fd '; exit 0; fi`,
    'printf "%s\\n" "$*" >> "$HOME/bwrap.log"',
    `exec ${BWRAP} "$@"`,
  ]);
  const doctor = (PATH) => {
    const h = tempHome(t);
    return spawnSync(VESK, ['-doctor'], { env: { PATH, HOME: h, TMPDIR: os.tmpdir() }, encoding: 'utf8', timeout: 60000 });
  };
  const old = doctor(`${bin}:/usr/bin:/bin`);
  assert.equal(old.status, 0, old.stdout + old.stderr);
  assert.match(old.stdout, new RegExp('^\\[warn\\] sandbox {14}kernel confinement active: bubblewrap, but it is older ' +
    'than 0\\.8 \\(no --bind-fd\\), so folders are bound by path and one swapped for a link just before a run ' +
    'could be followed; update bubblewrap$', 'm'));
  const current = doctor('/usr/bin:/bin');
  assert.match(current.stdout, /^\[ ok \] sandbox {14}kernel confinement active: bubblewrap$/m);

  // The agent's runs are still confined, bound by path; the live self-check says the same.
  const { gw, agent, home } = await startLinkedAgent(t, {
    env: { PATH: `${bin}:/usr/bin:/bin` }, policy: [{ program: 'sh' }],
  });
  const run = await toolCall(gw, 't1', ['sh', '-c', 'echo one > one.txt; echo two > /etc/vesk-probe']);
  assert.equal(run.ok, true, run.error);
  assert.match(run.data.stderr, /Read-only file system/);
  assert.equal(fs.readFileSync(path.join(agent.workspace, 'one.txt'), 'utf8'), 'one\n');
  const log = fs.readFileSync(path.join(home, 'bwrap.log'), 'utf8');
  assert.match(log, new RegExp(` --bind ${escape(agent.workspace)} ${escape(agent.workspace)} `), log);
  const live = (await (await dashboardApi(agent).ready()).get('/api/doctor')).body.report;
  const sandbox = live.checks.find((c) => c.name === 'sandbox');
  assert.equal(sandbox.status, 'warn');
  assert.match(sandbox.detail, /no --bind-fd/);
});

test('PATH with an empty entry: a program planted in the agent\'s folder is neither installed nor run', async (t) => {
  const name = 'whisper-cli';  // a program the dashboard lists, not installed here
  for (const dir of ['/usr/bin', '/bin']) {
    if (fs.existsSync(path.join(dir, name))) return t.skip(`${dir}/${name} is installed`);
  }
  // The folder the agent starts in holds a program of that name, planted by someone else;
  // it would leave a mark in the workspace, which a confined run may write.
  const cwd = scriptFolder(t, name, ['echo ran > "$HOME/OrvelVesk/planted-ran"', 'echo PLANTED']);
  const { gw, agent } = await startLinkedAgent(t, {
    env: { PATH: '/usr/bin:/bin:' }, cwd, policy: [{ program: name }],
  });
  const marker = path.join(agent.workspace, 'planted-ran');

  const view = (await (await dashboardApi(agent).ready()).get('/api/policy')).body;
  const row = view.programs.find((p) => p.name === name);
  assert.equal(row.allowed, true);
  assert.equal(row.installed, false);
  const hello = gw.ofType('hello')[0];
  assert.equal(hello.capabilities.some((c) => c.id === 'audio.transcribe'), false);

  const run = await toolCall(gw, 't1', [name]);
  assert.equal(run.ok, false);
  assert.equal(run.error, `program not found: ${name}`);
  assert.equal(fs.existsSync(marker), false);
  await agent.entry((e) => e.action === 'exec.refused' && e.detail === name && e.decision === 'not found');
});

// An ordinary account with a group of her own and umask 002 (see privateGroupAccount): her
// home, data directory and folders are group-writable, by her group alone, and her allow-list
// was written by hand (0664). Confined runs still bind her folders, and a job with a snapshot
// and an undo works as for anyone else.
test('an ordinary account with umask 002: confined runs write into her group-writable folders, and a job is undone', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  if (cannotSwitchToNobody()) return t.skip(cannotSwitchToNobody());
  const uid = 4242;
  const top = fs.realpathSync(tempHome(t));
  fs.chmodSync(top, 0o755);
  const wrap = privateGroupAccount(top, uid);
  const home = path.join(top, 'home');
  const ws = path.join(home, 'OrvelVesk');
  const drafts = path.join(ws, 'out', 'drafts');
  fs.mkdirSync(drafts, { recursive: true });
  fs.mkdirSync(path.join(home, '.orvelvesk'));
  fs.writeFileSync(path.join(home, '.orvelvesk', 'policy.json'), JSON.stringify({ exec: { allow: [{ program: 'sh' }] } }));
  fs.writeFileSync(path.join(drafts, 'note.txt'), 'hers');
  chownTree(home, uid);
  for (const d of [home, path.join(home, '.orvelvesk'), ws, path.join(ws, 'out'), drafts]) fs.chmodSync(d, 0o775);
  fs.chmodSync(path.join(home, '.orvelvesk', 'policy.json'), 0o664);
  fs.chmodSync(path.join(drafts, 'note.txt'), 0o664);

  const { gw, agent } = await startAgentAs(t, uid, { home, wrap });

  const job = {
    id: 'ann1',
    plan: {
      steps: [
        { id: 's1', capability: 'exec.sandboxed', dir: 'out/drafts', output: 'out/drafts/note.txt', argv: ['sh', '-c', 'echo changed > note.txt'] },
        { id: 's2', capability: 'exec.sandboxed', output: 'out/drafts/new.txt', argv: ['sh', '-c', `echo made > ${drafts}/new.txt`] },
      ],
    },
    grant: { capabilities: ['exec.sandboxed'], output_dir: 'out/drafts', max_runtime_sec: 60 },
    created_at_unix: Math.floor(Date.now() / 1000),
  };
  assert.equal((await gw.request({ type: 'job.submit', id: 's-ann1', job })).ok, true);
  const done = await gw.next((m) => m.type === 'job.done' && m.job_id === 'ann1', 30000, 'job.done');
  assert.equal(done.state, 'done', done.note);
  assert.equal(fs.readFileSync(path.join(drafts, 'note.txt'), 'utf8'), 'changed\n');
  assert.equal(fs.readFileSync(path.join(drafts, 'new.txt'), 'utf8'), 'made\n');
  const confined = agent.journal().filter((e) => e.action === 'exec.confined').map((e) => e.detail);
  assert.deepEqual(confined, [`bubblewrap write=${drafts}`, `bubblewrap write=${drafts}`]);

  await gw.request({ type: 'job.undo', id: 'u-ann1', job_id: 'ann1' });
  const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === 'ann1', 30000, 'job.undone');
  assert.deepEqual([undone.ok, undone.restored, undone.removed], [true, ['out/drafts/note.txt'], ['out/drafts/new.txt']], undone.error);
  assert.equal(fs.readFileSync(path.join(drafts, 'note.txt'), 'utf8'), 'hers');
  assert.equal(fs.existsSync(path.join(drafts, 'new.txt')), false);
});

test('a working folder the agent may not enter is named as the run gave it, not taken for a missing program', async (t) => {
  // Root passes over permission bits; an agent without that power, as any other account
  // runs, may not enter a folder of mode 000 that it can still see.
  const wrap = process.getuid() === 0
    ? ['setpriv', '--bounding-set=-dac_override,-dac_read_search', '--inh-caps=-dac_override,-dac_read_search']
    : [];
  const { gw, agent } = await startLinkedAgent(t, { wrap, policy: [{ program: 'sh' }] });
  const x = path.join(agent.workspace, 'out', 'x');
  fs.mkdirSync(x, { mode: 0 });  // empty: removed with the rest of the home

  const run = await gw.request({
    type: 'tool_call', id: 't1', capability: 'exec.sandboxed', args: { argv: ['sh', '-c', 'true'], dir: 'out/x' },
  }, 20000);
  assert.equal(run.ok, false);
  assert.equal(run.error, 'working folder out/x: permission denied');
  await agent.entry((e) => e.action === 'exec.error' && e.detail === 'sh -c true :: working folder out/x: permission denied' &&
    e.decision === 'error', 10000, 'the exec.error entry');
});

test('originals kept outside the workspace, raw a link to them: confined runs start, and the originals stay read-only', async (t) => {
  if (!fs.existsSync(BWRAP)) return t.skip(`no bubblewrap at ${BWRAP}`);
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ program: 'sh' }] });
  const photos = tempHome(t);
  fs.writeFileSync(path.join(photos, 'a.jpg'), 'jpeg');
  const raw = path.join(agent.workspace, 'raw');
  fs.rmdirSync(raw);
  fs.symlinkSync(photos, raw);

  const run = await toolCall(gw, 't1', ['sh', '-c', 'cat raw/a.jpg; echo made > made.txt; echo x > raw/b.jpg']);
  assert.equal(run.ok, true, run.error);
  assert.equal(run.data.stdout, 'jpeg');
  assert.match(run.data.stderr, /Read-only file system/);
  assert.equal(fs.readFileSync(path.join(agent.workspace, 'made.txt'), 'utf8'), 'made\n');
  assert.deepEqual(fs.readdirSync(photos), ['a.jpg']);
});
