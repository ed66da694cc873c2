// A small disk to fill, and the ledger's chain check, for the suites that run the agent out
// of space.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// A fresh tmpfs of `size` (mount's syntax), unmounted after the test; null when the test was
// skipped because no tmpfs can be mounted here. `cleanup` runs before the unmount.
export function smallDisk(t, size, cleanup = () => {}) {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
    t.skip('needs root to mount a small tmpfs for HOME and the workspace (CI runs as root)');
    return null;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-disk-'));
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0700`, 'tmpfs', dir], { stdio: 'pipe' });
  } catch (e) {
    fs.rmdirSync(dir);
    t.skip(`cannot mount a tmpfs here (${String(e.stderr || e.message).trim()})`);
    return null;
  }
  t.after(async () => {
    await cleanup();
    try {
      execFileSync('umount', [dir], { stdio: 'pipe' });
    } catch {
      execFileSync('umount', ['-l', dir], { stdio: 'pipe' });
    }
    fs.rmdirSync(dir);
  });
  return dir;
}

// Appends to `file` until its file system has no byte left; returns the file's size.
export function fillDisk(file) {
  const fd = fs.openSync(file, 'a');
  try {
    for (let chunk = 65536; chunk >= 1; ) {
      try {
        fs.writeSync(fd, Buffer.alloc(chunk, 'f'));
      } catch (e) {
        if (e.code !== 'ENOSPC') throw e;
        chunk >>= 1;
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return fs.statSync(file).size;
}

// The chain check, as the ledger's own rules define it: the index of the first entry that
// does not parse, link or hash, or -1.
export function ledgerFirstBad(text) {
  let prev = 'genesis';
  let i = 0;
  for (const line of text.split('\n')) {
    if (!line) continue;
    let e;
    try {
      e = JSON.parse(line);
    } catch {
      return i;
    }
    const input = [e.prev, e.time, e.action, e.detail ?? '', e.decision ?? ''].join('|');
    if (e.prev !== prev || crypto.createHash('sha256').update(input).digest('hex') !== e.hash) return i;
    prev = e.hash;
    i++;
  }
  return -1;
}
