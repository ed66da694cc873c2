// Advice followed as printed. Each refusal below is run as the account it was printed for,
// its advice typed into a shell as it stands (under the umasks that matter), and then the agent
// must start cleanly and nothing the user owns may have changed, even where another account
// made the names it could make first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { cannotSwitchToNobody, runVesk, withAccounts } from './lib/harness.js';
import {
  ACCOUNTS, ANN, BOB, POLICY, ROOT, SUE, asAccount, commandOf, link, mkdir, problemLines, shellQuoted, stateOf, write,
} from './lib/advice.js';

const LEDGER = '{"time":"2026-12-01T09:00:00Z","action":"agent.start","prev":"genesis","hash":"ab"}\n';
const KEY = `${Buffer.alloc(64, 7).toString('base64')}\n`;
const NEW_ID = ' (the device will then need pairing again: a new config.json gets a new device id)';
const NEW_KEY = ' (the device will then need pairing again: a new device.key is a key the platform does not know)';

// The agent's own files that cannot be used: a folder in a file's place, a file this account
// cannot read, one that holds something else than the agent wrote. Each is named with its path
// and what to do, and what it holds is kept (a garbled ledger is no refusal: its chain's
// verification and -journal-archive are the way forward there).
const UNUSABLE = [
  ['config.json', NEW_ID, 'config', (p) => `${p}: invalid JSON: parse error at line 1, column 1: syntax error while ` +
    `parsing value - invalid literal; last read: 'g'; correct it, or move it aside: mv -T ${p} ${p}.old${NEW_ID}`],
  ['device.key', NEW_KEY, 'device key', (p) => `device key at ${p} is unreadable: not base64: illegal base64 data at ` +
    `input byte 7; move it aside: mv -T ${p} ${p}.old${NEW_KEY}`],
  ['journal.jsonl', '', 'config'],
].flatMap(([name, note, garbledPrefix, garbled]) => [
  {
    name: `a folder in place of ${name}`,
    make: (p) => write(path.join(mkdir(p, ANN), 'kept'), ANN, 'kept\n'),
    lines: (p) => [`${p} is a folder, not a file; move it aside: mv -T ${p} ${p}.old${note}`],
    after: (p) => assert.equal(fs.readFileSync(path.join(`${p}.old`, 'kept'), 'utf8'), 'kept\n'),
  },
  {
    name: `${name} that this account cannot read`,
    make: (p) => write(p, ANN, { 'config.json': '{}', 'device.key': KEY, 'journal.jsonl': LEDGER }[name], 0o000),
    lines: (p) => [`${p} cannot be read by this account (mode 0000); run chmod 600 ${p}`],
    after: (p) => assert.equal(fs.statSync(p).mode & 0o7777, 0o600),
  },
  ...(garbled ? [{
    name: `a garbled ${name}`,
    prefix: garbledPrefix,
    make: (p) => write(p, ANN, 'garbage{'),
    lines: (p) => [garbled(p)],
    after: (p) => assert.equal(fs.readFileSync(`${p}.old`, 'utf8'), 'garbage{'),
  }] : []),
].map((u) => ({
  name: u.name,
  who: ANN, umasks: ['002', '022'], prefix: u.prefix,
  make: (b) => {
    const home = mkdir(path.join(b, 'home'), ANN);
    const file = path.join(mkdir(path.join(home, '.orvelvesk'), ANN), name);
    u.make(file);
    return { home, keep: [], file };
  },
  lines: (c) => u.lines(c.file),
  after: (c) => u.after(c.file),
})));

// Each case: who the advice is for, the set-up in `b` (a folder of root's, 0755) giving the
// environment, what must stay as it was, and what another account does first; the lines the
// start prints; then the advice is followed (`rehome`: the folder HOME is set to instead, for
// advice to set HOME).
const CASES = [
  {
    name: 'a file others may write in a folder of the user, under a shared primary group',
    who: SUE, umasks: ['002', '022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), SUE);
      const policy = write(path.join(mkdir(path.join(home, '.orvelvesk'), SUE), 'policy.json'), SUE, POLICY, 0o664);
      return { home, keep: [], policy };
    },
    lines: (c) => [`${c.policy} can be written by group users (mode 0664), which is not your own private group; ` +
      `replace it: rm -f ${c.policy}.new && (umask 077 && cp ${c.policy} ${c.policy}.new) && mv ${c.policy}.new ${c.policy} ` +
      '(a program that opened it for writing could still write it after a chmod)'],
  },
  {
    name: 'policy.json a link to a file of the user that others may write in a sticky folder, its .new made first by another account',
    who: ANN, umasks: ['002', '022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const keys = write(path.join(home, 'authorized_keys'), ANN, 'ann\'s key\n');
      const shared = mkdir(path.join(b, 'shared'), ROOT, 0o1777);
      const target = write(path.join(shared, 'policy.json'), ANN, POLICY, 0o666);
      const policy = link(target, path.join(mkdir(path.join(home, '.orvelvesk'), ANN), 'policy.json'), ANN);
      link(keys, `${target}.new`, BOB);
      return { home, keep: [keys, `${target}.new`], policy, target };
    },
    lines: (c) => [`${c.policy} leads to ${c.target}, which can be written by other users (mode 0666); ` +
      `replace the link with a copy of your own: rm -f ${c.policy}.new && (umask 077 && cp ${c.policy} ${c.policy}.new) && ` +
      `mv ${c.policy}.new ${c.policy}, then check what ${c.policy} holds (another account could have changed it)`],
    after: (c) => assert.equal(fs.readFileSync(c.policy, 'utf8'), POLICY),
  },
  ...[ROOT, ANN].map((who) => ({
    name: `${who === ROOT ? 'root\'s' : 'a user\'s'} data directory a link into a folder of another account`,
    who, umasks: ['022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), who);
      const theirs = mkdir(path.join(b, 'srv', 'bob'), BOB, 0o755);
      write(path.join(theirs, 'notes'), BOB, 'bob\'s\n', 0o644);
      const data = link(theirs, path.join(home, '.orvelvesk'), who);
      return { home, keep: [theirs, path.join(theirs, 'notes')], data, theirs };
    },
    lines: (c) => [`the data directory ${c.data} leads to ${c.theirs}, which belongs to another user (uid 4244, bob); ` +
      `remove the link ${c.data}`],
  })),
  {
    name: 'the data directory a link of the user into a folder every account may write',
    who: ANN, umasks: ['022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const open = mkdir(path.join(b, 'open'), ROOT, 0o777);
      const data = link(mkdir(path.join(open, 'vesk'), ANN), path.join(home, '.orvelvesk'), ANN);
      return { home, keep: [open], data, open };
    },
    lines: (c) => [`${c.open} can be written by other users (mode 0777), so the data directory below it is not safe; ` +
      `remove the link ${c.data}`],
  },
  {
    name: 'the data directory a link of the user to a folder of hers every account may write, inside another account\'s folder',
    who: ANN, umasks: ['022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const pub = mkdir(path.join(mkdir(path.join(b, 'bob'), BOB, 0o755), 'pub'), BOB, 0o755);
      const mine = mkdir(path.join(pub, 'mine'), ANN, 0o777);
      write(path.join(mine, 'policy.json'), ANN, POLICY, 0o666);
      const data = link(mine, path.join(home, '.orvelvesk'), ANN);
      return { home, keep: [pub, mine], data, mine };
    },
    // No chmod through bob's folders, which bob could swap, and no copy made through them.
    lines: (c) => {
      const remove = `remove the link ${c.data}`;
      return [`${path.dirname(path.dirname(c.mine))} is owned by another user (uid 4244, bob), so the data directory below it is not safe; ${remove}`,
        `${path.dirname(c.mine)} is owned by another user (uid 4244, bob), so the data directory below it is not safe; ${remove}`,
        `the data directory ${c.data} leads to ${c.mine}, which can be written by other users (mode 0777); ${remove}`];
    },
  },
  {
    name: 'a data directory of root\'s in the user\'s home, left by sudo',
    who: ANN, umasks: ['022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const data = mkdir(path.join(home, '.orvelvesk'), ROOT);
      write(path.join(data, 'config.json'), ROOT, '{}');
      return { home, keep: [], data };
    },
    lines: (c) => [`the data directory ${c.data} belongs to another user (uid 0, root); ` +
      `move it aside: mv -T ${c.data} ${c.data}.old`],
    after: (c) => assert.deepEqual(stateOf(path.join(`${c.data}.old`, 'config.json')), { uid: 0, mode: 0o100600, held: '{}' }),
  },
  {
    name: 'a file of root\'s in the user\'s data directory, left by sudo',
    who: ANN, umasks: ['022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const planted = write(path.join(mkdir(path.join(home, '.orvelvesk'), ANN), 'config.json'), ROOT, '{}');
      return { home, keep: [], planted };
    },
    lines: (c) => [`${c.planted} belongs to another user (uid 0, root); remove it: rm ${c.planted} ` +
      '(the device will then need pairing again: a new config.json gets a new device id)'],
  },
  {
    name: 'an allow-list of root\'s that the user can read, left by sudo nano',
    who: ANN, umasks: ['002', '022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const policy = write(path.join(mkdir(path.join(home, '.orvelvesk'), ANN), 'policy.json'), ROOT, POLICY, 0o644);
      return { home, keep: [], policy };
    },
    lines: (c) => [`${c.policy} belongs to another user (uid 0, root); replace it with a copy of your own: ` +
      `rm -f ${c.policy}.new && (umask 077 && cp ${c.policy} ${c.policy}.new) && mv ${c.policy}.new ${c.policy}, ` +
      `then check what ${c.policy} holds (another account could have changed it)`],
    after: (c) => assert.deepEqual(stateOf(c.policy), { uid: ANN.uid, mode: 0o100600, held: POLICY }),
  },
  {
    name: 'a ledger of root\'s that the user cannot read, left by a sudo start, in a home whose name holds quotes',
    who: ANN, umasks: ['002', '022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'it\'s my "home"'), ANN);
      const ledger = write(path.join(mkdir(path.join(home, '.orvelvesk'), ANN), 'journal.jsonl'), ROOT, LEDGER);
      return { home, keep: [], ledger, kept: path.join(home, '.orvelvesk-journal.jsonl.old') };
    },
    lines: (c) => [`${c.ledger} belongs to another user (uid 0, root); move it out of the data directory to keep it: ` +
      `mv -T ${shellQuoted(c.ledger)} ${shellQuoted(c.kept)}`],
    after: (c) => assert.deepEqual(stateOf(c.kept), { uid: 0, mode: 0o100600, held: LEDGER }),
  },
  {
    name: 'a ledger of root\'s left by a sudo start, in a data directory and a home every account may write',
    who: ANN, umasks: ['002'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN, 0o777);
      const data = mkdir(path.join(home, '.orvelvesk'), ANN, 0o777);
      const ledger = write(path.join(data, 'journal.jsonl'), ROOT, LEDGER);
      return { home, keep: [], data, ledger, kept: path.join(home, '.orvelvesk-journal.jsonl.old') };
    },
    // The move waits for both chmods, named once.
    lines: (c) => [`${c.home} can be written by other users (mode 0777), so the data directory below it is not safe; ` +
      `run chmod go-w ${c.home}`,
    `the data directory ${c.data} can be written by other users (mode 0777); run chmod go-w ${c.data}`,
    `${c.ledger} belongs to another user (uid 0, root); once chmod go-w ${c.data} and chmod go-w ${c.home} have run, ` +
      `move it out of the data directory to keep it: mv -T ${c.ledger} ${c.kept}`],
    after: (c) => assert.deepEqual(stateOf(c.kept), { uid: 0, mode: 0o100600, held: LEDGER }),
  },
  {
    name: 'an allow-list and a ledger of root\'s, left by sudo, in a sticky data directory',
    who: ANN, umasks: ['002'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const data = mkdir(path.join(home, '.orvelvesk'), ANN, 0o1777);
      const ledger = write(path.join(data, 'journal.jsonl'), ROOT, LEDGER);
      const policy = write(path.join(data, 'policy.json'), ROOT, POLICY, 0o644);
      return { home, keep: [], data, ledger, policy, kept: path.join(home, '.orvelvesk-journal.jsonl.old') };
    },
    // Its owner could remove them, but what they hold is kept, once nobody else can make names there.
    lines: (c) => [`the data directory ${c.data} can be written by other users (mode 1777); run chmod go-w ${c.data}`,
      `${c.ledger} belongs to another user (uid 0, root); once chmod go-w ${c.data} has run, ` +
        `move it out of the data directory to keep it: mv -T ${c.ledger} ${c.kept}`,
      `${c.policy} belongs to another user (uid 0, root); once chmod go-w ${c.data} has run, replace it with a copy of ` +
        `your own: rm -f ${c.policy}.new && (umask 077 && cp ${c.policy} ${c.policy}.new) && mv ${c.policy}.new ${c.policy}, ` +
        `then check what ${c.policy} holds (another account could have changed it)`],
    after: (c) => {
      assert.deepEqual(stateOf(c.kept), { uid: 0, mode: 0o100600, held: LEDGER });
      assert.deepEqual(stateOf(c.policy), { uid: ANN.uid, mode: 0o100600, held: POLICY });
    },
  },
  {
    name: 'a sticky home of the user\'s holding another account\'s data directory',
    who: ANN, umasks: ['002', '022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN, 0o1777);
      const data = mkdir(path.join(home, '.orvelvesk'), BOB);
      write(path.join(data, 'config.json'), BOB, '{}');
      return { home, keep: [], data };
    },
    // Its owner may move any entry in it, and the folder stays open to the others.
    lines: (c) => [`the data directory ${c.data} belongs to another user (uid 4244, bob); ` +
      `move it aside: mv -T ${c.data} ${c.data}.old`],
    after: (c) => {
      assert.deepEqual(stateOf(path.join(`${c.data}.old`, 'config.json')), { uid: BOB.uid, mode: 0o100600, held: '{}' });
      assert.equal(fs.statSync(c.home).mode & 0o7777, 0o1777);
    },
  },
  {
    name: 'a file of the user others may write in a data directory every account may write',
    who: ANN, umasks: ['002', '022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const data = mkdir(path.join(home, '.orvelvesk'), ANN, 0o777);
      return { home, keep: [], data, policy: write(path.join(data, 'policy.json'), ANN, POLICY, 0o666) };
    },
    // The copy is made once nobody else can make its name first.
    lines: (c) => [`the data directory ${c.data} can be written by other users (mode 0777); run chmod go-w ${c.data}`,
      `${c.policy} can be written by other users (mode 0666); once chmod go-w ${c.data} has run, replace it: ` +
      `rm -f ${c.policy}.new && (umask 077 && cp ${c.policy} ${c.policy}.new) && mv ${c.policy}.new ${c.policy} ` +
      '(a program that opened it for writing could still write it after a chmod)'],
    after: (c) => assert.deepEqual(stateOf(c.policy), { uid: ANN.uid, mode: 0o100600, held: POLICY }),
  },
  ...UNUSABLE,
  {
    name: 'config.json a link of the user into a folder this account cannot enter, and device.key a pipe',
    who: ANN, umasks: ['022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const data = mkdir(path.join(home, '.orvelvesk'), ANN);
      const closed = mkdir(path.join(b, 'closed'), ROOT);
      const dots = mkdir(path.join(closed, 'dots'), ANN);
      const config = link(path.join(dots, 'config.json'), path.join(data, 'config.json'), ANN);
      const key = path.join(data, 'device.key');
      spawnSync('mkfifo', ['-m', '600', key]);
      fs.chownSync(key, ANN.uid, ANN.gid);
      return { home, keep: [closed, dots], config, key, dots, closed };
    },
    lines: (c) => [
      `${c.config} leads to ${c.dots}/config.json, in ${c.closed}, which this account cannot enter; remove the link ${c.config} ` +
        '(the device will then need pairing again: a new config.json gets a new device id)',
      `${c.key} is not a file; remove it: rm ${c.key} ` +
        '(the device will then need pairing again: a new device.key is a key the platform does not know)'],
    // Nothing in the refused data directory is read, and the self-check says so.
    doctor: {
      journal: 'the journal could not be opened: the data directory is refused, as the data lines say',
      policy: 'could not be read (the data directory is refused, as the data lines say); treating the device as deny-all',
    },
  },
  {
    name: 'a data directory link that leads nowhere, through a link of another account',
    who: ANN, umasks: ['022'],
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const other = mkdir(path.join(b, 'bob'), BOB, 0o755);
      const pub = mkdir(path.join(other, 'pub'), BOB, 0o755);
      link('pub', path.join(other, 'public'), BOB);
      const data = link(path.join(other, 'public', 'orvelvesk'), path.join(home, '.orvelvesk'), ANN);
      return { home, keep: [pub, path.join(other, 'public')], data, other };
    },
    lines: (c) => {
      const below = `so what ${c.data} leads to below it is not safe; remove the link ${c.data}`;
      return [`the data directory ${c.data} leads to ${c.other}/pub/orvelvesk, which does not exist`,
        `${c.other} is owned by another user (uid 4244, bob), ${below}`,
        `${c.other}/public is a link of another user (uid 4244, bob), ${below}`,
        `${c.other}/pub is owned by another user (uid 4244, bob), ${below}`];
    },
  },
  {
    name: 'the default workspace a link of the user that leads nowhere, into a folder of root\'s',
    who: ANN, umasks: ['022'], prefix: 'workspace',
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const srv = mkdir(path.join(b, 'srv'), ROOT, 0o755);
      const ws = link(path.join(srv, 'ws'), path.join(home, 'OrvelVesk'), ANN);
      return { home, keep: [srv], ws, srv };
    },
    lines: (c) => [`the workspace ${c.ws} leads to ${c.srv}/ws, which does not exist, in ${c.srv}, a folder of another user ` +
      `(uid 0, root); remove the link ${c.ws}`],
  },
  ...[['the data directory', '.orvelvesk', 'config'], ['the default workspace', 'OrvelVesk', 'workspace'],
    ['policy.json', '.orvelvesk/policy.json', 'config']].map(([what, name, prefix]) => ({
    name: `${what} a link of the user into a folder this account cannot enter`,
    who: ANN, umasks: ['022'], prefix,
    make: (b) => {
      const home = mkdir(path.join(b, 'home'), ANN);
      const closed = mkdir(path.join(b, 'closed'), ROOT);
      const dots = mkdir(path.join(closed, 'dots'), ANN);
      const named = link(dots, path.join(mkdir(path.dirname(path.join(home, name)), ANN), path.basename(name)), ANN);
      return { home, keep: [closed, dots], named, dots, closed };
    },
    lines: (c) => [`${c.named} leads to ${c.dots}, in ${c.closed}, which this account cannot enter; remove the link ${c.named}`],
  })),
  ...[['a HOME that does not exist', (b) => path.join(b, 'gone'), 'does not exist; create it or'],
    ['a HOME this account cannot write', (b) => mkdir(path.join(b, 'root-only'), ROOT, 0o755), 'cannot be written by this account;'],
    ['HOME=/', () => '/', 'cannot be written by this account;']].map(([name, homeOf, why]) => ({
    name, who: ANN, umasks: ['022'],
    make: (b) => ({ home: homeOf(b), keep: [], own: mkdir(path.join(b, 'own'), ANN) }),
    lines: (c) => [`the data directory ${path.join(c.home, '.orvelvesk')} cannot be created: HOME (${c.home}) ${why} ` +
      'set HOME to a folder of your own'],
    rehome: (c) => c.own,
  })),
];

test('advice followed as printed, by the account it was printed for, ends in a clean start and harms nothing', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-accounts-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const inAccounts = withAccounts(dir, ACCOUNTS);
  const as = (who, umask) => asAccount(inAccounts, who, umask);
  for (const c of CASES) {
    for (const umask of c.umasks) {
      await t.test(`${c.name} (umask ${umask})`, () => {
        const b = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-advice-'));
        t.after(() => fs.rmSync(b, { recursive: true, force: true }));
        fs.chmodSync(b, 0o755);
        const ctx = c.make(b);
        const before = ctx.keep.map(stateOf);
        const env = { PATH: process.env.PATH, HOME: ctx.home, TMPDIR: os.tmpdir() };
        const refused = runVesk(env, ['-mcp-config'], as(c.who, umask));
        assert.equal(refused.status, 1, refused.stderr);
        const lines = problemLines(refused.stderr);
        assert.deepEqual(lines, c.lines(ctx).map((l) => `${c.prefix ?? 'config'}: ${l}`));

        if (c.doctor) {
          const report = runVesk(env, ['-doctor', '-json'], as(c.who, umask));
          const checks = JSON.parse(report.stdout).checks;
          for (const [name, detail] of Object.entries(c.doctor)) {
            assert.equal(checks.find((x) => x.name === name)?.detail, detail, report.stdout);
          }
        }
        if (c.rehome) {
          env.HOME = c.rehome(ctx);
        } else {
          // Each command once, in the order printed (several lines may ask to remove one link).
          const commands = [...new Set(lines.map(commandOf).filter(Boolean))];
          assert.ok(commands.length > 0, `no command in: ${lines.join('\n')}`);
          const [cmd, ...rest] = as(c.who, umask);
          for (const advised of commands) {
            const r = spawnSync(cmd, [...rest, 'sh', '-c', advised], { env, cwd: '/', encoding: 'utf8' });
            assert.equal(r.status, 0, `the advice failed: ${r.stderr}`);
          }
        }
        const clean = runVesk(env, ['-mcp-config'], as(c.who, umask));
        assert.equal(clean.status, 0, `refused again after the advice: ${clean.stderr}`);
        assert.deepEqual(ctx.keep.map(stateOf), before, 'what the advice was not about is as it was');
        c.after?.(ctx);
      });
    }
  }
});

// In a sticky home of the user's, the advice moves aside at once, leaving the home open to the
// others. Bob, once the advice is printed, makes its new name a link to a folder of his that
// anyone may write: a folder moved aside is never moved into his (the move fails, and the next
// start names another free name, which works); a file replaces the link.
test('a name another account makes where the advice moves something aside is never moved into', async (t) => {
  const why = cannotSwitchToNobody();
  if (why) return t.skip(why);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-accounts-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const [cmd, ...rest] = asAccount(withAccounts(dir, ACCOUNTS), ANN, '002');
  const cases = [
    {
      name: 'bob\'s data directory',
      make: (home) => {
        const data = mkdir(path.join(home, '.orvelvesk'), BOB);
        write(path.join(data, 'config.json'), BOB, '{}');
        return { taken: `${data}.old`, rounds: 2, kept: `${data}.old.2`, held: path.join(`${data}.old.2`, 'config.json') };
      },
      state: { uid: BOB.uid, mode: 0o100600, held: '{}' },
    },
    {
      name: 'a ledger of root\'s',
      make: (home) => {
        const data = mkdir(path.join(home, '.orvelvesk'), ANN);
        write(path.join(data, 'journal.jsonl'), ROOT, LEDGER);
        const kept = path.join(home, '.orvelvesk-journal.jsonl.old');
        return { taken: kept, rounds: 1, kept, held: kept };
      },
      state: { uid: 0, mode: 0o100600, held: LEDGER },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const b = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-advice-'));
      t.after(() => fs.rmSync(b, { recursive: true, force: true }));
      fs.chmodSync(b, 0o755);
      const home = mkdir(path.join(b, 'home'), ANN, 0o1777);
      const bobs = mkdir(path.join(b, 'bobs'), BOB, 0o777);
      const ctx = c.make(home);
      const env = { PATH: process.env.PATH, HOME: home, TMPDIR: os.tmpdir() };
      for (let round = 1; ; round++) {
        const r = runVesk(env, ['-mcp-config'], [cmd, ...rest]);
        if (r.status === 0) break;
        assert.ok(round <= ctx.rounds, `refused again after the advice: ${r.stderr}`);
        const [advised] = problemLines(r.stderr).map(commandOf).filter(Boolean);
        assert.ok(advised, r.stderr);
        if (round === 1) link(bobs, ctx.taken, BOB);
        spawnSync(cmd, [...rest, 'sh', '-c', advised], { env, cwd: '/', encoding: 'utf8' });
        assert.deepEqual(fs.readdirSync(bobs), [], 'moved into the folder of another account');
      }
      assert.deepEqual(stateOf(ctx.held), c.state);
      assert.equal(fs.statSync(home).mode & 0o7777, 0o1777);
    });
  }
});
