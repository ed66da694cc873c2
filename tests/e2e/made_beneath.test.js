// The folders the agent makes and uses are judged where another account could have put them
// there first: the default workspace with a home as without one, a workspace link that leads into
// a folder others may make names in, and the way to the home, where only root's folders and links
// are the administrator's. What is made is made beneath the folder that was judged, a folder at a
// time, so a name another account flips to a link meanwhile never has the agent make a folder
// where that link points.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { START_MODES, cannotSwitchToNobody, runVesk as vesk, tempHome } from './lib/harness.js';

const NOBODY = 65534;
const AS_NOBODY = ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'];
const THEIRS = `another user (uid ${NOBODY}, nobody)`;

// A folder every account may make names in, as /tmp is.
function sticky(t) {
  const s = fs.realpathSync(tempHome(t));
  fs.chmodSync(s, 0o1777);
  return s;
}

// Made by user nobody.
function theirs(p, make) {
  make(p);
  fs.lchownSync(p, NOBODY, NOBODY);
  return p;
}

// The lines a refused start printed after the time, with their prefix ("config: ", "workspace: ").
const refusalLines = (stderr) => stderr.split('\n').filter((l) => l.trim() !== '')
  .map((l) => l.replace(/^\S+ \S+ /, ''));

test('what another account could have made first is refused, and nothing is made in it', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const cases = [
    {
      // Service accounts run with a sticky HOME: another account names its link OrvelVesk.
      name: 'a sticky HOME with another account\'s OrvelVesk link',
      make: (t2) => {
        const h = sticky(t2);
        const elsewhere = theirs(path.join(sticky(t2), 'theirs'), (p) => fs.mkdirSync(p, { mode: 0o777 }));
        theirs(path.join(h, 'OrvelVesk'), (p) => fs.symlinkSync(elsewhere, p));
        return {
          env: { HOME: h },
          prefix: 'workspace', cause: new RegExp(`^the workspace ${h}/OrvelVesk is a link made by ${escape(THEIRS)}; `),
          untouched: elsewhere,
        };
      },
    },
    {
      name: 'the default workspace, a link into a folder another account made first',
      make: (t2) => {
        const h = fs.realpathSync(tempHome(t2));
        const s = sticky(t2);
        const first = theirs(path.join(s, 'ws'), (p) => fs.mkdirSync(p, { mode: 0o777 }));
        fs.symlinkSync(first, path.join(h, 'OrvelVesk'));
        return {
          env: { HOME: h },
          prefix: 'workspace', cause: `the workspace ${h}/OrvelVesk leads to ${first}, which belongs to ${THEIRS}; remove the link ${h}/OrvelVesk`,
          untouched: first,
        };
      },
    },
    {
      name: 'a workspace named on the command line, a link into a folder another account made first',
      make: (t2) => {
        const h = fs.realpathSync(tempHome(t2));
        const s = sticky(t2);
        const first = theirs(path.join(s, 'ws'), (p) => fs.mkdirSync(p, { mode: 0o777 }));
        const link = path.join(h, 'team-ws');
        fs.symlinkSync(first, link);
        return {
          env: { HOME: h },
          args: ['--workspace', link],
          prefix: 'workspace', cause: `${link} leads to ${first}, a folder of ${THEIRS} in ${s}, which can be written ` +
            `by other users (mode 1777); remove the link ${link}`,
          untouched: first,
        };
      },
    },
    {
      name: 'a workspace named on the command line, a link that leads nowhere in a sticky folder',
      make: (t2) => {
        const h = fs.realpathSync(tempHome(t2));
        const s = sticky(t2);
        const link = path.join(h, 'team-ws');
        fs.symlinkSync(path.join(s, 'ws'), link);
        return {
          env: { HOME: h },
          args: ['--workspace', link],
          prefix: 'workspace', cause: `${link} leads to ${s}/ws, which does not exist yet, in ${s}, which can be written ` +
            `by other users (mode 1777); remove the link ${link}`,
          absent: path.join(s, 'ws'),
        };
      },
    },
    {
      // Another account's link on the way to the home is theirs to re-point at any time.
      name: 'HOME spelled through another account\'s link',
      make: (t2) => {
        const h = fs.realpathSync(tempHome(t2));
        const by = fs.realpathSync(tempHome(t2));
        fs.chmodSync(by, 0o755);
        const link = theirs(path.join(by, 'home'), (p) => fs.symlinkSync(h, p));
        return {
          env: { HOME: link },
          prefix: 'config', cause: new RegExp(`^${link} is a link of ${escape(THEIRS)}, so the data directory below it is not safe; `),
          absent: path.join(h, '.orvelvesk'),
        };
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (t2) => {
      const { env, args = [], prefix, cause, untouched, absent } = c.make(t2);
      const fullEnv = { PATH: process.env.PATH, TMPDIR: os.tmpdir(), ...env };
      const names = (l) => (typeof cause === 'string' ? l === cause : cause.test(l));
      const nothingMade = (what) => {
        if (untouched) assert.deepEqual(fs.readdirSync(untouched), [], `${what}: made in ${untouched}`);
        if (absent) assert.ok(!fs.existsSync(absent), `${what}: ${absent} was made`);
      };
      for (const mode of START_MODES) {
        const r = vesk(fullEnv, [...mode, ...args]);
        assert.equal(r.status, 1, `${mode}: ${r.stderr}`);
        const named = refusalLines(r.stderr).filter((l) => l.startsWith(`${prefix}: `) && names(l.slice(prefix.length + 2)));
        assert.equal(named.length, 1, `${mode}: ${r.stderr}`);
        nothingMade(mode);
      }
      // The self-check fails it with the same words.
      const d = vesk(fullEnv, ['-doctor', ...args]);
      assert.equal(d.status, 1, d.stdout + d.stderr);
      const failed = d.stdout.split('\n').filter((l) => l.startsWith('[fail]'))
        .map((l) => l.replace(/^\[fail\] \S+\s+/, ''));
      assert.ok(failed.some(names), d.stdout);
      nothingMade('-doctor');
    });
  }
});

function escape(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Without a home the data directory is made in TMPDIR, here a name not yet made in a sticky
// folder. Another account flips that name between nothing and a link to a folder only root may
// enter, as fast as it can, while root's agent starts again and again: the agent may refuse, but
// never makes its folder where the link points.
test('a name flipped to a link while the data directory is made: nothing is ever made where it points', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const s = sticky(t);
  const rootOnly = fs.realpathSync(tempHome(t));
  fs.chmodSync(rootOnly, 0o700);
  const name = path.join(s, 'tmp');
  // Bounded: it stops by itself after a minute, and is killed once the tries are done.
  const flipper = spawn(AS_NOBODY[0], [...AS_NOBODY.slice(1), 'perl', '-e', `
my ($name, $to) = @ARGV;
my $end = time + 60;
while (time < $end) {
  symlink $to, $name;
  select(undef, undef, undef, 0.0001);
  unlink $name;
  select(undef, undef, undef, 0.0001);
}`, name, rootOnly], { stdio: 'ignore', cwd: '/' });
  t.after(() => flipper.kill('SIGKILL'));
  const env = { PATH: process.env.PATH, TMPDIR: name };
  for (let i = 0; i < 300; i++) {
    const r = vesk(env, ['-mcp-config']);
    assert.deepEqual(fs.readdirSync(rootOnly), [], `try ${i}: made where the link pointed: ${r.stderr}`);
    if (r.status !== 0) {
      const text = refusalLines(r.stderr).join('\n');
      assert.ok(!/no such file or directory/.test(text), `try ${i}: ${text}`);
    }
    // What the agent made is its own, and in a sticky folder nobody else may remove it: remove it
    // for the next try.
    fs.rmSync(name, { recursive: true, force: true });
  }
});
