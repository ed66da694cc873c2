// A loop of another account's that swaps a folder with a link to somewhere else, again and
// again, each time with one atomic exchange, so that the name always stands for one of the two.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { tempHome } from './harness.js';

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
export async function startSwapper(t, dir, target) {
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


// Run as nobody: exchanges the names argv[1] and argv[2] in one step (renameat2
// RENAME_EXCHANGE), which needs the right to write the folder that holds them, none on the two.
const EXCHANGER = `
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
int main(int argc, char** argv) {
  if (argc != 3 || renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) { perror("renameat2"); return 1; }
  return 0;
}
`;

// Exchanges the paths `a` and `b` as nobody (a program built with cc where nobody may run it).
export function exchangeAsNobody(t, a, b) {
  const build = tempHome(t);
  fs.chmodSync(build, 0o755);
  const bin = path.join(build, 'exchange');
  execFileSync('cc', ['-O2', '-o', bin, '-x', 'c', '-'], { input: EXCHANGER });
  execFileSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', bin, a, b], { cwd: '/' });
}
