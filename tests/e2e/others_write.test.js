// Who else may write what the data directory hangs on, beyond the mode bits: a group counts as
// the user's alone only when it is her private group, as the look-ups by uid and gid name it
// and the whole account list shows it (every group entry with its gid, every account whose
// primary group it is, and a list read to its end); a directory service that does not answer
// there leaves the stop signals working; and a default ACL that gives others write passes that write on to whatever is
// made in the folder, so the agent's own folders do not keep it and existing ones are named.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  START_MODES, VESK, cannotSwitchToNobody, configLines, privateGroupAccount, runVesk as vesk, startOfflineAgent,
  tempHome, waitFor, withAccounts,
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
// not negative; with GROUPS, getgrent_r serves the groups of a group-format file. getpwuid,
// getgrgid and the rest still read /etc/passwd and /etc/group.
const SHIM = String.raw`
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>

// The non-reentrant form of a list reader, over its reentrant one.
#define NON_REENTRANT(type, name)                          \
  struct type *name(void) {                                \
    static struct type entry;                              \
    static char buf[4096];                                 \
    struct type *result;                                   \
    int e = name##_r(&entry, buf, sizeof buf, &result);    \
    if (e) errno = e == ENOENT ? 0 : e;                    \
    return result;                                         \
  }

#ifdef GROUPS
static FILE *groups;

void setgrent(void) {
  if (groups) fclose(groups);
  groups = NULL;
}

void endgrent(void) { setgrent(); }

int getgrent_r(struct group *gr, char *buf, size_t size, struct group **result) {
  *result = NULL;
  if (!groups && !(groups = fopen(GROUPS, "re"))) return errno;
  return fgetgrent_r(groups, gr, buf, size, result);
}

NON_REENTRANT(group, getgrent)
#endif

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

NON_REENTRANT(passwd, getpwent)
`;

// Builds the shim into `dir` with the accounts `lines` (passwd format) as the whole list, and
// the groups `groups` (group format) as the whole group list when given.
function accountListShim(dir, lines, failAfter = -1, groups) {
  const list = path.join(dir, 'accounts');
  fs.writeFileSync(list, lines.map((l) => `${l}\n`).join(''), { mode: 0o644 });
  const defines = [`-DLIST="${list}"`, `-DFAIL_AFTER=${failAfter}`];
  if (groups) {
    const file = path.join(dir, 'groups');
    fs.writeFileSync(file, groups.map((l) => `${l}\n`).join(''), { mode: 0o644 });
    defines.push(`-DGROUPS="${file}"`);
  }
  const src = path.join(dir, 'shim.c');
  fs.writeFileSync(src, SHIM);
  const so = path.join(dir, 'accounts.so');
  execFileSync('cc', ['-shared', '-fPIC', '-O2', ...defines, '-o', so, src]);
  fs.chmodSync(so, 0o755);
  return so;
}

test('ann\'s 0775 home under umask 002 with account and group lists from a directory service: her group is hers when the look-ups name it hers and the list, read to its end, names nobody else', async (t) => {
  const why = needsAnn();
  if (why) return t.skip(why);
  if (spawnSync('cc', ['--version']).error) return t.skip('no C compiler to build the account list');
  const system = fs.readFileSync('/etc/passwd', 'utf8').trim().split('\n');
  const systemGroups = fs.readFileSync('/etc/group', 'utf8').trim().split('\n');
  const annLine = (gid) => `ann:x:${ANN}:${gid}:ann:/nonexistent:/bin/sh`;
  const bobLine = `bob:x:4243:${USERS}:bob:/nonexistent:/bin/sh`;
  const cases = [
    // She is in /etc/passwd, so getpwuid finds her, but the directory service does not list her.
    { name: 'her private group, she is not listed', gid: ANN, passwd: [annLine(ANN)], group: [`ann:x:${ANN}:`], list: system },
    // Neither she nor her group is listed (SSSD without enumeration); getgrgid still finds it.
    {
      name: 'her private group, neither she nor it is listed', gid: ANN, passwd: [annLine(ANN)], group: [`ann:x:${ANN}:`],
      list: system, groups: systemGroups,
    },
    {
      name: 'her group, not listed, whose look-up by gid names another member', gid: ANN, passwd: [annLine(ANN)],
      group: [`ann:x:${ANN}:bob`], list: system, groups: systemGroups,
      writers: 'group ann (mode 0775), which also holds bob',
    },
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
      const so = accountListShim(top, c.list, c.failAfter, c.groups);
      const wrap = [...withAccounts(top, { passwd: c.passwd, group: c.group ?? [] }), 'sh', '-c', 'umask 002 && exec "$@"', 'sh',
        'setpriv', `--reuid=${ANN}`, `--regid=${c.gid}`, '--clear-groups', 'env', `LD_PRELOAD=${so}`];
      const home = annHome(top, c.gid);
      const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
      if (!c.writers) {
        // Her data directory and allow-list as an editor under umask 002 leaves them.
        const data = path.join(home, '.orvelvesk');
        const policy = path.join(data, 'policy.json');
        fs.mkdirSync(data);
        fs.writeFileSync(policy, JSON.stringify({ exec: { allow: [{ program: 'echo' }] } }));
        for (const [p, mode] of [[data, 0o775], [policy, 0o664]]) {
          fs.chownSync(p, ANN, c.gid);
          fs.chmodSync(p, mode);
        }
        const r = vesk(env, ['-mcp-config'], wrap);
        assert.equal(r.status, 0, r.stderr);
        assert.deepEqual(fs.readdirSync(home).sort(), ['.orvelvesk', 'OrvelVesk']);
        const checks = JSON.parse(vesk(env, ['-doctor', '-json'], wrap).stdout).checks;
        assert.deepEqual(checks.filter((x) => x.name === 'data'), []);
        assert.deepEqual(checks.find((x) => x.name === 'policy'), { name: 'policy', status: 'ok', detail: 'allowed programs: echo' });
        return;
      }
      refusedAtStart(env, homeText(home, c.writers), wrap);
      assert.deepEqual(fs.readdirSync(home), [], 'nothing was made in the home');
    });
  }
});

test('a directory service that does not answer while the start judges ann\'s home: SIGINT and SIGTERM end every mode there, by the signal', async (t) => {
  const why = needsAnn();
  if (why) return t.skip(why);
  if (spawnSync('cc', ['--version']).error) return t.skip('no C compiler to build the account list');
  const cases = [
    { args: ['-mcp-config'], signal: 'SIGINT' },
    { args: ['-doctor'], signal: 'SIGTERM' },
    { args: START_MODES[1], signal: 'SIGINT' },
    { args: START_MODES[1], signal: 'SIGTERM' },
  ];
  for (const c of cases) {
    await t.test(`${c.args.join(' ')}, ${c.signal}`, async () => {
      const top = annTop(t);
      // The account list is a FIFO: reading it waits until this test writes, which it never does.
      const so = accountListShim(top, []);
      const list = path.join(top, 'accounts');
      fs.rmSync(list);
      execFileSync('mkfifo', ['-m', '644', list]);
      const [cmd, ...rest] = [...privateGroupAccount(top, ANN, ['env', `LD_PRELOAD=${so}`]), VESK, ...c.args];
      const home = annHome(top, ANN);
      const proc = spawn(cmd, rest, { env: { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() }, cwd: '/', stdio: 'ignore' });
      const ended = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal })));
      let writer = -1;
      let released = false;
      const release = () => {
        released = true;
        if (writer >= 0) fs.closeSync(writer);
        writer = -1;
      };
      t.after(() => {
        release();
        if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      });
      // Open for writing without blocking only once a reader waits on the list: the agent, in the walk.
      await waitFor(() => {
        try {
          writer = fs.openSync(list, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
          return true;
        } catch (e) {
          if (e.code !== 'ENXIO') throw e;
          return proc.exitCode !== null;
        }
      }, 15000, 'the agent to read the account list');
      assert.ok(writer >= 0, `ended before it read the account list: ${proc.exitCode}`);
      proc.kill(c.signal);
      // Should the signal not end it, the list is let go after a while, so the test ends anyway.
      const fallback = setTimeout(release, 10000);
      const r = await ended;
      clearTimeout(fallback);
      assert.equal(released, false, 'the process ran on until the account list was let go');
      assert.deepEqual(r, { code: null, signal: c.signal });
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
