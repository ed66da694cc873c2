// A workspace whose root others may write, with no sandbox installed: another account may
// exchange the names of two folders of the user's there, with no right on the folders
// themselves. A run asked for in one of them must never start in the other: a run in a folder
// below such a root is refused, naming the root and why, as a confined run is; a run in the
// root itself, which the agent holds, still starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { cannotSwitchToNobody, startLinkedAgent, tempHome } from './lib/harness.js';
import { exchangeAs } from './lib/swap.js';

const NOBODY = 65534;
const USERS = 100;  // Debian's shared "users" group

const ROOTS = [
  { name: 'every account may write (0777)', mode: 0o777, gid: 0, groups: [], writers: 'other users (mode 0777)' },
  {
    name: 'a shared group may write (2775)', mode: 0o2775, gid: USERS, groups: [USERS],
    writers: 'group users (mode 2775), which no account belongs to',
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
      `swapped while the run starts; run chmod go-w ${ws}`);
    assert.equal(inScratch.ok, false);
    // The root itself is held: a run there starts, and sees the names as they now stand.
    const inRoot = await gw.request({ type: 'tool_call', id: 't2', capability: 'exec.sandboxed', args: { argv: ['cat', 'scratch/which.txt'] } }, 30000);
    assert.equal(inRoot.data?.stdout, 'thesis\n', JSON.stringify(inRoot));
    assert.ok(agent.journal().some((e) => e.action === 'exec.refused' && e.detail.startsWith(`working dir: ${ws} can be written by`)));
    // The advice, followed as printed, lets runs start below the root again.
    execFileSync('sh', ['-c', inScratch.error.slice(inScratch.error.lastIndexOf('; run ') + '; run '.length)]);
    assert.equal((await run('t3', 'scratch')).data?.stdout, 'thesis\n');
  });
}
