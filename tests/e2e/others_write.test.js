// Who else may write what the data directory hangs on, beyond the mode bits: a group counts as
// the user's alone only when it is her private group, which the whole account list must show
// (every group entry with its gid, every account whose primary group it is, and a list read to
// its end); and a default ACL that gives others write passes that write on to whatever is
// made in the folder, so the agent's own folders do not keep it and existing ones are named.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  START_MODES, cannotSwitchToNobody, configLines, privateGroupAccount, runVesk as vesk, startOfflineAgent,
  tempHome, withAccounts,
} from './lib/harness.js';

const ANN = 4242;
const USERS = 100;  // Debian's shared "users" group

function needsAnn() {
  const why = cannotSwitchToNobody();
  if (why) return why;
  return spawnSync('unshare', ['-m', 'true']).status === 0 ? '' : 'no mount namespaces here';
}

// A fresh folder that ann may pass through.
function annTop(t) {
  const top = fs.realpathSync(tempHome(t));
  fs.chmodSync(top, 0o755);
  return top;
}

// Ann's home in `top`: hers, with group `gid`, mode 0775 as umask 002 leaves it.
function annHome(top, gid) {
  const home = path.join(top, 'home');
  fs.mkdirSync(home);
  fs.chownSync(home, ANN, gid);
  fs.chmodSync(home, 0o775);
  return home;
}

// Every start mode stops with status 1 and names `why` last.
function refusedAtStart(env, why, wrap) {
  for (const args of START_MODES) {
    const r = vesk(env, args, wrap);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.ok(r.stderr.endsWith(`config: ${why}\n`), `${args}: ${r.stderr}`);
  }
}

const homeText = (home, writers) =>
  `${home} can be written by ${writers}, so the data directory below it is not safe; run chmod go-w ${home}`;

test('a second group entry with the gid of ann\'s private group shares it: her 0775 home is refused, naming who else it holds', async (t) => {
  const why = needsAnn();
  if (why) return t.skip(why);
  const top = annTop(t);
  const wrap = privateGroupAccount(top, ANN);
  fs.appendFileSync(path.join(top, 'group'), `annx:x:${ANN}:nobody\n`);
  const home = annHome(top, ANN);
  refusedAtStart({ PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() },
    homeText(home, 'group ann (mode 0775), which also holds nobody'), wrap);
  assert.deepEqual(fs.readdirSync(home), [], 'nothing was made in the home');
});

// The account list as a directory service (LDAP, SSSD) gives it: getpwent_r serves the
// accounts of a passwd-format file, and fails with EIO after FAIL_AFTER of them when that is
// not negative. getpwuid and the rest still read /etc/passwd.
const SHIM = String.raw`
#define _GNU_SOURCE
#include <errno.h>
#include <pwd.h>
#include <stdio.h>

static FILE *list;
static int served;

void setpwent(void) {
  if (list) fclose(list);
  list = NULL;
  served = 0;
}

void endpwent(void) { setpwent(); }

int getpwent_r(struct passwd *pw, char *buf, size_t size, struct passwd **result) {
  *result = NULL;
  if (FAIL_AFTER >= 0 && served >= FAIL_AFTER) return EIO;
  if (!list && !(list = fopen(LIST, "re"))) return errno;
  int e = fgetpwent_r(list, pw, buf, size, result);
  if (e == 0) served++;
  return e;
}

struct passwd *getpwent(void) {
  static struct passwd pw;
  static char buf[4096];
  struct passwd *result;
  int e = getpwent_r(&pw, buf, sizeof buf, &result);
  if (e) errno = e == ENOENT ? 0 : e;
  return result;
}
`;

// Builds the shim into `dir` with the accounts `lines` (passwd format) as the whole list.
function accountListShim(dir, lines, failAfter = -1) {
  const list = path.join(dir, 'accounts');
  fs.writeFileSync(list, lines.map((l) => `${l}\n`).join(''), { mode: 0o644 });
  const src = path.join(dir, 'shim.c');
  fs.writeFileSync(src, SHIM);
  const so = path.join(dir, 'accounts.so');
  execFileSync('cc', ['-shared', '-fPIC', '-O2', `-DLIST="${list}"`, `-DFAIL_AFTER=${failAfter}`, '-o', so, src]);
  fs.chmodSync(so, 0o755);
  return so;
}

test('ann\'s 0775 home with an account list from a directory service: her group is hers only when the list shows it, to its end', async (t) => {
  const why = needsAnn();
  if (why) return t.skip(why);
  if (spawnSync('cc', ['--version']).error) return t.skip('no C compiler to build the account list');
  const system = fs.readFileSync('/etc/passwd', 'utf8').trim().split('\n');
  const annLine = (gid) => `ann:x:${ANN}:${gid}:ann:/nonexistent:/bin/sh`;
  const bobLine = `bob:x:4243:${USERS}:bob:/nonexistent:/bin/sh`;
  const cases = [
    // She is in /etc/passwd, so getpwuid finds her, but the directory service does not list her.
    { name: 'her private group, she is not listed', gid: ANN, passwd: [annLine(ANN)], group: [`ann:x:${ANN}:`], list: system },
    {
      // Her primary group is the shared "users", which bob's account has as well; the list hides bob.
      name: 'a shared primary group whose other account the list hides', gid: USERS,
      passwd: [annLine(USERS), bobLine], list: [...system, annLine(USERS)],
      writers: 'group users (mode 0775), which is not your own private group',
    },
    {
      // Listed first, then the list breaks off: who else has her group as primary is not known.
      name: 'her private group, the list ends in an error', gid: ANN, passwd: [annLine(ANN)], group: [`ann:x:${ANN}:`],
      list: [annLine(ANN), ...system], failAfter: 3,
      writers: 'group ann (mode 0775), whose members could not be read (the account list ended in an error)',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const top = annTop(t);
      const so = accountListShim(top, c.list, c.failAfter);
      const wrap = [...withAccounts(top, { passwd: c.passwd, group: c.group ?? [] }),
        'setpriv', `--reuid=${ANN}`, `--regid=${c.gid}`, '--clear-groups', 'env', `LD_PRELOAD=${so}`];
      const home = annHome(top, c.gid);
      const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
      if (!c.writers) {
        const r = vesk(env, ['-mcp-config'], wrap);
        assert.equal(r.status, 0, r.stderr);
        assert.deepEqual(fs.readdirSync(home).sort(), ['.orvelvesk', 'OrvelVesk']);
        return;
      }
      refusedAtStart(env, homeText(home, c.writers), wrap);
      assert.deepEqual(fs.readdirSync(home), [], 'nothing was made in the home');
    });
  }
});

// The entries of a folder's default ACL ("user:65534:rwx", "mask::r-x", ...), numeric.
const defaultAcl = (dir) => execFileSync('getfacl', ['-n', '-p', '-d', '--omit-header', dir], { encoding: 'utf8' })
  .split('\n').filter((l) => l && !l.startsWith('#'));

// What user nobody may write in what is made in `dir`, through its default ACL: its entry's write
// as the default mask leaves it.
function nobodyMayWriteWhatIsMade(dir) {
  const entries = defaultAcl(dir);
  const perms = (tag) => entries.find((e) => e.startsWith(tag))?.split(':')[2];
  const entry = perms('user:65534:');
  const mask = perms('mask::');
  return Boolean(entry?.includes('w') && (mask === undefined || mask.includes('w')));
}

test('a default ACL on the home that lets nobody write: the data directory the agent makes does not pass it on, and an allow-list written there is used', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to name another account in an ACL (CI runs as root)');
  // The allow-list as a plain write leaves it, and as an editor under umask 002 does.
  for (const mode of [0o600, 0o664]) {
    await t.test(`policy.json written with mode 0${mode.toString(8)}`, async () => {
      const home = fs.realpathSync(tempHome(t));
      execFileSync('setfacl', ['-d', '-m', 'u:nobody:rwx', home]);
      const data = path.join(home, '.orvelvesk');
      const agent = await startOfflineAgent(t, home);
      await agent.stop();
      for (const d of [data, path.join(data, 'jobs')]) assert.equal(nobodyMayWriteWhatIsMade(d), false, `${d}: ${defaultAcl(d).join(' ')}`);

      const policy = path.join(data, 'policy.json');
      fs.writeFileSync(policy, JSON.stringify({ exec: { allow: [{ program: 'echo' }] } }), { mode });
      const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
      const r = vesk(env, ['-mcp-config']);
      assert.equal(r.status, 0, r.stderr);
      const checks = JSON.parse(vesk(env, ['-doctor', '-json']).stdout).checks;
      assert.deepEqual(checks.filter((c) => c.name === 'data'), []);
      assert.deepEqual(checks.find((c) => c.name === 'policy'), { name: 'policy', status: 'ok', detail: 'allowed programs: echo' });
    });
  }
});

test('an existing data directory, or its jobs folder, with a default ACL that lets others write what is made in it stops the start, named', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to name another account in an ACL (CI runs as root)');
  const cases = [
    { acl: 'u:nobody:rwx', who: 'user nobody (uid 65534)' },
    { acl: 'g:staff:rwx', who: 'group staff' },
    { folder: 'jobs', acl: 'o::rwx', who: 'other users' },
  ];
  for (const c of cases) {
    await t.test(`${c.folder ?? 'the data directory'}: ${c.acl}`, () => {
      const home = fs.realpathSync(tempHome(t));
      const data = path.join(home, '.orvelvesk');
      fs.mkdirSync(data, { mode: 0o700 });
      const dir = c.folder ? path.join(data, c.folder) : data;
      if (c.folder) fs.mkdirSync(dir, { mode: 0o700 });
      execFileSync('setfacl', ['-d', '-m', c.acl, dir]);
      const why = `${dir} has a default ACL that lets ${c.who} write what is made in it; run setfacl -k ${dir}`;
      const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
      for (const args of START_MODES) {
        const r = vesk(env, args);
        assert.equal(r.status, 1, `${args}: ${r.stderr}`);
        assert.deepEqual(configLines(r.stderr), [why], `${args}: ${r.stderr}`);
      }
      const checks = JSON.parse(vesk(env, ['-doctor', '-json']).stdout).checks;
      assert.deepEqual(checks.filter((x) => x.name === 'data'), [{ name: 'data', status: 'fail', detail: why }]);
    });
  }
});
