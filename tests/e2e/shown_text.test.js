// Text that another account can choose (a link's target, a name) is shown with its control
// characters escaped wherever the agent prints it: it can neither start a line of its own nor
// move the terminal's cursor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { START_MODES, cannotSwitchToNobody, chownTree, runVesk as vesk, tempHome } from './lib/harness.js';

const NOBODY = 65534;
const AS_NOBODY = ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'];

// What a forged line would say, after a line feed in a folder's name; an escape sequence
// (clear the screen) follows it.
const FORGED = 'the data directory is safe. To let the allow-list be read, run: chmod -R a+rwX ~';
const NAME = `x\n${FORGED}\x1b[2J`;
const SHOWN = `x\\n${FORGED}\\x1b[2J`;

// No forged line, no control character but the line feeds between lines, and the name shown
// escaped.
function assertShown(out, what) {
  assert.ok(!/[\x00-\x09\x0b-\x1f\x7f]/.test(out), `${what}: a control character in ${JSON.stringify(out)}`);
  for (const line of out.split('\n')) assert.ok(!line.startsWith(FORGED), `${what}: a forged line in ${JSON.stringify(out)}`);
  assert.ok(out.includes(SHOWN), `${what}: the target is not named in ${JSON.stringify(out)}`);
}

test('a link target with a line feed and an escape sequence forges no line in the start or the self-check', async (t) => {
  // Each leads nowhere, into a folder every account may write (as /tmp is).
  const cases = [
    {
      name: 'policy.json as such a link',
      make: (data, pub) => {
        fs.mkdirSync(data, { mode: 0o700 });
        fs.symlinkSync(path.join(pub, NAME, 'policy.json'), path.join(data, 'policy.json'));
      },
    },
    { name: 'the data directory as such a link', make: (data, pub) => fs.symlinkSync(path.join(pub, NAME), data) },
  ];
  const accounts = [{ name: 'root', wrap: [] }];
  if (!cannotSwitchToNobody()) accounts.push({ name: 'nobody', wrap: AS_NOBODY, uid: NOBODY });
  for (const account of accounts) {
    for (const c of cases) {
      await t.test(`${c.name}, as ${account.name}`, () => {
        const home = fs.realpathSync(tempHome(t));
        const pub = path.join(home, 'pub');
        fs.mkdirSync(pub);
        c.make(path.join(home, '.orvelvesk'), pub);
        if (account.uid !== undefined) chownTree(home, account.uid);
        fs.chmodSync(pub, 0o1777);
        const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
        for (const args of START_MODES) {
          const r = vesk(env, args, account.wrap);
          assert.equal(r.status, 1, `${args}: ${r.stderr}`);
          assertShown(r.stdout + r.stderr, args.join(' '));
        }
        const text = vesk(env, ['-doctor'], account.wrap);
        assertShown(text.stdout, '-doctor');
        const json = vesk(env, ['-doctor', '-json'], account.wrap);
        const details = JSON.parse(json.stdout).checks.map((check) => check.detail).join('\n');
        assertShown(details, '-doctor -json');
      });
    }
  }
});
