// The workspace is held from the start. A workspace given with --workspace inside a folder
// that another account may write (a team share) can have its folder swapped, again and
// again, with a link to a private folder of the user's; the dashboard's writes and reads go on
// beneath the folder the agent opened at its start, never through the link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { cannotSwitchToNobody, chownTree, startLinkedAgent, tempHome, waitFor } from './lib/harness.js';

const OPS = 500;       // dashboard writes, and as many reads
const IN_FLIGHT = 4;   // requests at once
const MAX_SWAPS = 2_000_000;
const MAX_SECONDS = 60;

// Run as nobody in `dir`: puts a link `ws.real` to `target` beside the folder `ws` and
// exchanges the two names (renameat2 RENAME_EXCHANGE) in pairs until its stdin closes,
// MAX_SWAPS pairs are done or MAX_SECONDS pass; it always stops with the folder back as `ws`,
// and prints how many pairs it did.
const SWAPPER = `
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (chdir(argv[1]) != 0 || symlink(argv[2], "ws.real") != 0) { perror("set-up"); return 1; }
  puts("ready");
  fflush(stdout);
  struct timespec pause = {0, 200000};
  time_t end = time(NULL) + ${MAX_SECONDS};
  long pairs = 0;
  struct pollfd in = {0, POLLIN, 0};
  while (pairs < ${MAX_SWAPS} && time(NULL) < end && poll(&in, 1, 0) == 0) {
    for (int i = 0; i < 2; ++i) {
      if (renameat2(AT_FDCWD, "ws", AT_FDCWD, "ws.real", RENAME_EXCHANGE) != 0) { perror("renameat2"); return 1; }
      nanosleep(&pause, NULL);
    }
    ++pairs;
  }
  printf("%ld\\n", pairs);
  return 0;
}
`;

// Builds the swap loop with cc where nobody may run it, and starts it as nobody.
async function startSwapper(t, dir, target) {
  const build = tempHome(t);
  fs.chmodSync(build, 0o755);
  const bin = path.join(build, 'swap');
  execFileSync('cc', ['-O2', '-o', bin, '-x', 'c', '-'], { input: SWAPPER });
  const proc = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', bin, dir, target],
    { stdio: ['pipe', 'pipe', 'pipe'], cwd: '/' });
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (err += d));
  const exited = once(proc, 'exit');
  await Promise.race([
    new Promise((resolve) => proc.stdout.on('data', () => out.startsWith('ready\n') && resolve())),
    exited.then(() => { throw new Error(`the swap loop did not start: ${err}`); }),
  ]);
  return {
    // Stops the loop; the number of pairs of swaps it did.
    async stop() {
      proc.stdin.end();
      const [code] = proc.exitCode === null ? await exited : [proc.exitCode];
      assert.equal(code, 0, `the swap loop failed: ${err}`);
      return Number(out.split('\n')[1]);
    },
  };
}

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
