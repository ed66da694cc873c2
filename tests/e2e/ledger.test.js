// The ledger under the running agent: appends that fail on a full disk leave it byte for
// byte as it was, and the chain check behind "/api/status" and "/api/journal" sees every
// change that someone else makes to the file, whatever our own appends do around it, at
// the latest once its trust in its last full check runs out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fillDisk, ledgerFirstBad, smallDisk } from './lib/disk.js';
import { Agent, FakeGateway, dashboardApi, freePort, tempHome, waitFor } from './lib/harness.js';

// Starts an agent in `home` (with `env` added to its environment), stopped and its home
// removed after the test.
async function startAgent(t, home, env = {}) {
  const gw = await new FakeGateway().start();
  const agent = new Agent({ home, gateway: gw.url, listen: `127.0.0.1:${await freePort()}`, env }).start();
  t.after(async () => {
    await agent.stop();
    await gw.close();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const api = await dashboardApi(agent).ready();
  const ledger = path.join(agent.dataDir, 'journal.jsonl');
  // One entry of the dashboard's own: "/api/update" journals every call.
  const append = () => api.post('/api/update', { action: 'status' });
  const status = async () => (await api.get('/api/status')).body.journal_ok;
  const firstBadSeen = async () => (await api.get('/api/journal?n=1')).body.verify_first_bad;
  return { agent, api, ledger, append, status, firstBadSeen };
}

// An outside change is only seen when it leaves a trace in the file's times; a change
// within one tick of the file system's clock after our own append is the check's known
// limit. So wait until that clock has moved on from the ledger's change time.
function nextTick(file) {
  const probe = `${file}.tick`;
  const was = fs.statSync(file, { bigint: true }).ctimeNs;
  for (;;) {
    fs.writeFileSync(probe, 'x');
    if (fs.statSync(probe, { bigint: true }).ctimeNs !== was) break;
  }
  fs.rmSync(probe);
}

// Rewrites line k of the file in place (same inode) through `change`, keeping its size.
function editLine(file, k, change) {
  nextTick(file);
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const edited = change(lines[k]);
  assert.equal(edited.length, lines[k].length);
  assert.notEqual(edited, lines[k]);
  lines[k] = edited;
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, lines.join('\n'), 0);
  fs.closeSync(fd);
}

// The last hexadecimal digit of a line's hash, turned into another one; twice gives back
// the original.
const flipHash = (line) => line.replace(/([0-9a-f])("}$)/, (_, d, end) => (parseInt(d, 16) ^ 1).toString(16) + end);
// One digit of a line's time, changed; twice gives back the original.
const flipTime = (line) => line.replace(/(\d)(Z")/, (_, d, end) => String(9 - Number(d)) + end);

test('appends that do not fit on a full disk leave the ledger byte-identical', async (t) => {
  let started = null;
  const home = smallDisk(t, '2m', () => started?.agent.stop());
  if (!home) return;
  started = await startAgent(t, home);
  const { agent, ledger, append, status, firstBadSeen } = started;
  assert.equal(await status(), true);

  // Fill the disk to the last byte.
  fillDisk(path.join(home, 'filler'));

  // Entries still fit into the ledger's last page; the first that needs a new one fails
  // part-way. Every state of the file is the one before plus whole lines, or unchanged.
  let failed = 0;
  let before = fs.readFileSync(ledger);
  for (let i = 0; i < 400 && failed < 3; i++) {
    await append();
    const now = fs.readFileSync(ledger);
    if (now.equals(before)) {
      failed++;
      continue;
    }
    assert.ok(now.subarray(0, before.length).equals(before), 'the ledger was only appended to');
    assert.equal(now[now.length - 1], 0x0a, 'the ledger ends with a whole line');
    before = now;
  }
  assert.equal(failed, 3, 'the disk filled up');
  await waitFor(() => /cannot write an entry to .*no space left on device/.test(agent.stderr), 5000, 'the logged failure');
  assert.equal(ledgerFirstBad(before.toString()), -1);
  assert.equal(await status(), true);

  // Space again: the next entry links to the last one written.
  fs.rmSync(path.join(home, 'filler'));
  const last = JSON.parse(before.toString().trimEnd().split('\n').pop());
  await append();
  const after = fs.readFileSync(ledger);
  assert.ok(after.subarray(0, before.length).equals(before));
  const added = JSON.parse(after.subarray(before.length).toString());
  assert.equal(added.prev, last.hash);
  assert.equal(ledgerFirstBad(after.toString()), -1);
  assert.equal(await status(), true);
  assert.equal(await firstBadSeen(), -1);
});

test('the status check sees changes made by others around our own appends', async (t) => {
  const { ledger, append, status, firstBadSeen } = await startAgent(t, tempHome());
  for (let i = 0; i < 5; i++) await append();
  assert.equal(await status(), true);

  // Our appends alone keep the chain whole.
  for (let i = 0; i < 5; i++) await append();
  assert.equal(await status(), true);

  // An edit of an old line in place, between two polls.
  editLine(ledger, 1, flipHash);
  assert.equal(await status(), false);
  assert.equal(await firstBadSeen(), 1);
  editLine(ledger, 1, flipHash);
  assert.equal(await status(), true);

  // The same edit, followed by an append of ours before the next poll.
  editLine(ledger, 1, flipHash);
  await append();
  assert.equal(await status(), false);
  assert.equal(await firstBadSeen(), 1);
  editLine(ledger, 1, flipHash);
  assert.equal(await status(), true);
  await append();
  assert.equal(await status(), true);

  // An edit with the size unchanged and the modification time put back.
  const { atime, mtime } = fs.statSync(ledger);
  editLine(ledger, 3, flipTime);
  fs.utimesSync(ledger, atime, mtime);
  assert.equal(await status(), false);
  assert.equal(await firstBadSeen(), 3);
  editLine(ledger, 3, flipTime);
  assert.equal(await status(), true);

  // An append by another process: a line that names the right "prev" but not its hash.
  nextTick(ledger);
  const lines = fs.readFileSync(ledger, 'utf8').trimEnd().split('\n');
  const last = JSON.parse(lines[lines.length - 1]);
  fs.appendFileSync(ledger, JSON.stringify({ time: last.time, action: 'forged', prev: last.hash, hash: last.hash }) + '\n');
  assert.equal(await status(), false);
  assert.equal(await firstBadSeen(), lines.length);
});

// libfaketime (Debian's libfaketime package), which moves the agent's wall clock by the offset
// written in a file, read again on every call; its monotonic clock and the file times it
// reads (NO_FAKE_STAT) are left alone.
function fakeClock(dir) {
  const base = '/usr/lib';
  const lib = fs.readdirSync(base)
    .map((d) => path.join(base, d, 'faketime', 'libfaketimeMT.so.1'))
    .find((f) => fs.existsSync(f));
  assert.ok(lib, 'libfaketime is installed (scripts/install-deps.sh)');
  const file = path.join(dir, 'clock-offset');
  fs.writeFileSync(file, '+0\n');
  return {
    env: { LD_PRELOAD: lib, FAKETIME_TIMESTAMP_FILE: file, FAKETIME_NO_CACHE: '1', FAKETIME_DONT_FAKE_MONOTONIC: '1', NO_FAKE_STAT: '1' },
    set: (offset) => fs.writeFileSync(file, `${offset}\n`),
  };
}

// Another process with one shared, writable mapping of `file`, stopped after the test.
// store(i, byte) stores one byte at offset i through it and resolves once it is stored.
function sharedMapping(t, file) {
  const proc = spawn('python3', ['-c', `
import mmap, sys
f = open(sys.argv[1], 'r+b')
m = mmap.mmap(f.fileno(), 0)
for line in sys.stdin:
    at, byte = map(int, line.split())
    m[at] = byte
    print('stored', flush=True)
`, file], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => proc.kill());
  const replies = readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  return async (at, byte) => {
    proc.stdin.write(`${at} ${byte}\n`);
    assert.equal((await replies.next()).value, 'stored');
  };
}

// What the check compares to skip reading: device, inode, size and both times.
function identity(file) {
  const st = fs.statSync(file, { bigint: true });
  return [st.dev, st.ino, st.size, st.mtimeNs, st.ctimeNs].join(' ');
}

test('an edit through a shared mapping that keeps the file\'s identity is found once the trust runs out', async (t) => {
  const home = tempHome();
  const clock = fakeClock(home);
  const { ledger, append, status } = await startAgent(t, home, clock.env);
  for (let i = 0; i < 3; i++) await append();
  assert.equal(await status(), true);

  // A first store dirties the page (and may change the times); the next poll reads it all.
  const store = sharedMapping(t, ledger);
  const text = fs.readFileSync(ledger);
  await store(0, text[0]);
  await append();
  assert.equal(await status(), true);

  // A store into line 1 through the same, already dirty page changes no time of the file.
  const seen = identity(ledger);
  const at = text.indexOf('"hash":"') + 8;
  await store(at, text[at] === 0x30 ? 0x31 : 0x30);
  assert.equal(ledgerFirstBad(fs.readFileSync(ledger, 'utf8')), 0);
  if (identity(ledger) !== seen) t.diagnostic('the store left a trace (a writeback came between)');
  await append();
  await append();

  // Eleven minutes on, the last full check is too old to trust: the whole file is read.
  clock.set('+11m');
  assert.equal(await status(), false);
});
