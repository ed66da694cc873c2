// A workspace whose root others may write, with no sandbox installed: another account may
// exchange the names of two folders of the user's there, with no right on the folders
// themselves. A run asked for in one of them must never start in the other: a run in a folder
// below such a root is refused, naming the root and why, as a confined run is; a run in the
// root itself, which the agent holds, still starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  cannotSwitchToNobody, startAgentAs, startLinkedAgent, tempHome, withAccounts,
} from './lib/harness.js';
import { ACCOUNTS, ANN, BOB, commandOf, mkdir, write } from './lib/advice.js';
import { exchangeAs } from './lib/swap.js';

const NOBODY = 65534;
const USERS = 100;  // Debian's shared "users" group

const ROOTS = [
  { name: 'every account may write (0777)', mode: 0o777, gid: 0, groups: [], writers: 'other users (mode 0777)' },
  {
    name: 'a shared group may write (2775)', mode: 0o2775, gid: USERS, groups: [USERS],
    writers: 'group users (mode 2775), which no account in this machine\'s list belongs to, though members can be ' +
      'added beyond that list',
  },
];

for (const c of ROOTS) {
  test(`without bubblewrap, a workspace ${c.name} whose folders another account exchanged: a run in scratch never starts in thesis`, async (t) => {
    const why = cannotSwitchToNobody();
    if (why) return t.skip(why);
    const top = fs.realpathSync(tempHome(t));
    fs.chmodSync(top, 0o755);
    const ws = path.join(top, 'team');
    fs.mkdirSync(ws);
    fs.chownSync(ws, 0, c.gid);
    fs.chmodSync(ws, c.mode);
    for (const name of ['scratch', 'thesis']) {
      fs.mkdirSync(path.join(ws, name), { mode: 0o700 });
      fs.writeFileSync(path.join(ws, name, 'which.txt'), `${name}\n`);
    }
    // No bubblewrap on the search path: the runs are unconfined.
    const bin = path.join(top, 'bin');
    fs.mkdirSync(bin);
    fs.symlinkSync('/bin/cat', path.join(bin, 'cat'));
    const { gw, agent } = await startLinkedAgent(t, {
      args: ['--workspace', ws], env: { PATH: bin }, policy: [{ program: 'cat' }],
    });
    exchangeAs(NOBODY, path.join(ws, 'scratch'), path.join(ws, 'thesis'), c.groups);

    const run = (id, dir) => gw.request({ type: 'tool_call', id, capability: 'exec.sandboxed', args: { argv: ['cat', 'which.txt'], dir } }, 30000);
    const inScratch = await run('t1', 'scratch');
    assert.equal(inScratch.error, `working dir: ${ws} can be written by ${c.writers}, so what is in it could be ` +
      `swapped while the run starts; run chmod +t ${ws} (or chmod go-w ${ws} if nobody else needs to write in it)`);
    assert.equal(inScratch.ok, false);
    // The root itself is held: a run there starts, and sees the names as they now stand.
    const inRoot = await gw.request({ type: 'tool_call', id: 't2', capability: 'exec.sandboxed', args: { argv: ['cat', 'scratch/which.txt'] } }, 30000);
    assert.equal(inRoot.data?.stdout, 'thesis\n', JSON.stringify(inRoot));
    assert.ok(agent.journal().some((e) => e.action === 'exec.refused' && e.detail.startsWith(`working dir: ${ws} can be written by`)));
    // The advice, followed as printed, lets runs start below the root again.
    execFileSync('sh', ['-c', commandOf(inScratch.error)]);
    assert.equal((await run('t3', 'scratch')).data?.stdout, 'thesis\n');
  });
}

// A team keeps its work in a folder of a shared group, 2775, as umask 002 leaves what its members
// make there. A run below it is refused, since a teammate could rename what is in it; the
// advice, followed as printed by the user, makes the folders on the way sticky: the run starts,
// with bubblewrap and without, and the teammate still makes files there.
const TEAM = 4300;
const TEAM_DB = { passwd: ACCOUNTS.passwd, group: [...ACCOUNTS.group, `team:x:${TEAM}:ann,bob`] };
for (const confined of [false, true]) {
  test(`${confined ? 'with' : 'without'} bubblewrap, the advice for a team's folder lets the run start and the team write`, async (t) => {
    const why = cannotSwitchToNobody();
    if (why) return t.skip(why);
    if (confined && !fs.existsSync('/usr/bin/bwrap')) return t.skip('no bubblewrap');
    const top = fs.realpathSync(tempHome(t));
    fs.chmodSync(top, 0o755);
    const db = mkdir(path.join(top, 'db'), { uid: 0, gid: 0 });
    const inTeam = withAccounts(db, TEAM_DB);
    // A member of the team, as her login shell would run a program: umask 002; without
    // bubblewrap, nothing on the search path but cat.
    const bin = mkdir(path.join(top, 'bin'), { uid: 0, gid: 0 }, 0o755);
    fs.symlinkSync('/bin/cat', path.join(bin, 'cat'));
    const member = (who, search) => [...inTeam, 'setpriv', `--reuid=${who.uid}`, `--regid=${who.gid}`, `--groups=${TEAM}`,
      'sh', '-c', `umask 002 && ${search ? `PATH=${search} ` : ''}exec "$@"`, 'sh'];
    const home = mkdir(path.join(top, 'home'), ANN);
    write(path.join(mkdir(path.join(home, '.orvelvesk'), ANN), 'policy.json'), ANN,
      JSON.stringify({ exec: { allow: [{ program: 'cat' }] } }));
    const team = mkdir(path.join(top, 'team'), { uid: ANN.uid, gid: TEAM }, 0o2775);
    const scratch = mkdir(path.join(team, 'scratch'), { uid: ANN.uid, gid: TEAM }, 0o2775);
    write(path.join(scratch, 'which.txt'), { uid: ANN.uid, gid: TEAM }, 'scratch\n', 0o664);
    const { gw } = await startAgentAs(t, ANN.uid, {
      home, wrap: member(ANN, confined ? '' : bin), args: ['--workspace', team],
    });

    const sticky = (f) => `run chmod +t ${f} (or chmod go-w ${f} if nobody else needs to write in it)`;
    const why1 = (f) => `${f} can be written by group team (mode 2775), which also holds bob, so what is in it could ` +
      `be swapped while the run starts; ${sticky(f)}`;
    const run = (id) => gw.request({ type: 'tool_call', id, capability: 'exec.sandboxed', args: { argv: ['cat', 'which.txt'], dir: 'scratch' } }, 30000);
    const first = await run('t0');
    assert.equal(first.error, confined ? `cannot confine this run: ${why1(team)}` : `working dir: ${why1(team)}\n${why1(scratch)}`);
    // Each refusal's advice followed as printed, by ann, until the run starts.
    let reply = first;
    for (let round = 1; round <= 3 && reply.ok === false; ++round) {
      for (const line of reply.error.split('\n')) {
        assert.match(line, / \(or chmod go-w .+ if nobody else needs to write in it\)$/);
        const [cmd, ...rest] = member(ANN);
        const r = spawnSync(cmd, [...rest, 'sh', '-c', commandOf(line)], { cwd: '/', encoding: 'utf8' });
        assert.equal(r.status, 0, `the advice failed: ${r.stderr}`);
      }
      reply = await run(`t${round}`);
    }
    assert.equal(reply.data?.stdout, 'scratch\n', JSON.stringify(reply));
    // Bob, of the team, still makes files in the team's folders.
    for (const folder of [team, scratch]) {
      const [cmd, ...rest] = member(BOB);
      const r = spawnSync(cmd, [...rest, 'sh', '-c', 'echo bob > "$1/from-bob"', 'sh', folder], { cwd: '/', encoding: 'utf8' });
      assert.equal(r.status, 0, `bob could not write in ${folder}: ${r.stderr}`);
    }
  });
}
