// The workspace is held from the start. A workspace given with --workspace inside a folder
// that another account may write (a team share) can have its folder swapped, again and
// again, with a link to a private folder of the user's; the dashboard's writes and reads go on
// beneath the folder the agent opened at its start, never through the link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { cannotSwitchToNobody, chownTree, startLinkedAgent, tempHome, waitFor } from './lib/harness.js';
import { startSwapper } from './lib/swap.js';

const OPS = 500;       // dashboard writes, and as many reads
const IN_FLIGHT = 4;   // requests at once

// The dashboard answers only its own account: the requests come from a client of that
// account. IN_FLIGHT at once, each a write of out/w-<i>.txt and a read of inbox/note.txt;
// prints every reply as {status, body}.
const CLIENT = `
const [listen, ops, inFlight] = JSON.parse(process.argv[1]);
const base = 'http://' + listen;
const headers = { Origin: base, 'Content-Type': 'application/json' };
const call = async (route, body) => {
  const r = await fetch(base + route, body ? { method: 'POST', headers, body: JSON.stringify(body) } : { headers });
  return { status: r.status, body: await r.text() };
};
const writes = [];
const reads = [];
let next = 0;
Promise.all(Array.from({ length: inFlight }, async () => {
  for (let i = next++; i < ops; i = next++) {
    writes.push(await call('/api/workspace/write', { path: 'out/w-' + i + '.txt', content: 'write ' + i }));
    reads.push(await call('/api/workspace/file?path=inbox/note.txt'));
  }
})).then(() => process.stdout.write(JSON.stringify({ writes, reads })));`;

function requestsAs(uid, listen) {
  const as = uid === undefined ? [] : ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups'];
  const [cmd, ...args] = [...as, process.execPath, '-e', CLIENT, JSON.stringify([listen, OPS, IN_FLIGHT])];
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { cwd: '/', env: { PATH: process.env.PATH }, maxBuffer: 1 << 24 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`the client failed: ${err.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

// The agent as root, and as an ordinary account; the other account is nobody in both.
for (const { who, uid } of [{ who: 'root' }, { who: 'an ordinary account', uid: 4242 }]) {
  test(`${who}'s workspace in a folder others may write, swapped with a link to a private folder in a loop: dashboard writes and reads stay in the workspace`, async (t) => {
    const why = cannotSwitchToNobody();
    if (why) return t.skip(why);
    const share = tempHome(t);
    fs.chmodSync(share, 0o777);
    const ws = path.join(share, 'ws');
    const secret = tempHome(t);  // the agent's account's own, 0700
    for (const dir of ['inbox', 'out']) fs.mkdirSync(path.join(secret, dir));
    fs.writeFileSync(path.join(secret, 'inbox', 'note.txt'), 'private');
    if (uid !== undefined) chownTree(secret, uid);
    fs.chmodSync(secret, 0o700);
    const { agent } = await startLinkedAgent(t, { args: ['--workspace', ws], uid });
    await waitFor(() => fs.existsSync(path.join(ws, 'inbox')), 10000, 'the workspace');
    fs.writeFileSync(path.join(ws, 'inbox', 'note.txt'), 'workspace');

    const swapper = await startSwapper(t, share, secret);
    let stopped = false;
    t.after(() => stopped || swapper.stop());
    const { writes, reads } = await requestsAs(uid, agent.listen);
    const pairs = await swapper.stop();
    stopped = true;
    assert.ok(pairs >= 100, `the loop swapped only ${pairs} times while the requests ran`);

    assert.deepEqual(fs.readdirSync(path.join(secret, 'out')), [], 'writes that landed in the private folder');
    assert.deepEqual(fs.readdirSync(path.join(secret, 'inbox')), ['note.txt']);
    assert.deepEqual(writes.filter((w) => w.status !== 200).map((w) => w.body), [], 'writes refused');
    assert.equal(fs.readdirSync(path.join(ws, 'out')).filter((n) => n.startsWith('w-')).length, OPS);
    const bodies = [...new Set(reads.map((r) => `${r.status} ${r.body}`))];
    assert.deepEqual(bodies, ['200 workspace'], 'what the reads returned');
  });
}

test('a file offered into a sticky drop folder where another account put a link, to the file or on the way: nothing is written through it', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const { gw, agent, home } = await startLinkedAgent(t, {});
  for (const d of [home, agent.workspace]) fs.chmodSync(d, 0o755);
  const report = path.join(agent.workspace, 'raw', 'report.txt');
  fs.writeFileSync(report, 'the original');
  const drop = path.join(agent.workspace, 'in');
  fs.mkdirSync(drop);
  fs.chmodSync(drop, 0o1777);
  for (const [name, target] of [['a.txt', '../raw/report.txt'], ['w', '../raw']]) {
    fs.symlinkSync(target, path.join(drop, name));
    fs.lchownSync(path.join(drop, name), 65534, 65534);
  }
  for (const [offered, link] of [['in/a.txt', 'in/a.txt'], ['in/w/report.txt', 'in/w']]) {
    gw.send({ type: 'file_offer', path: offered, content: 'offered' });
    const entry = await agent.entry((e) => e.detail === offered, 10000, offered);
    assert.deepEqual([entry.action, entry.decision], ['workspace.reject',
      `${path.join(agent.workspace, link)} is a link of another user (uid 65534, nobody), so nothing is written through it`]);
  }
  assert.equal(fs.readFileSync(report, 'utf8'), 'the original');
});
