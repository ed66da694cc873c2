// The allow-list as the agent finds it: at the start, a link of ours named policy.json that
// leads nowhere is judged by the folder its target would be made in, where nobody else may
// create that name; and each time the running agent reads the file again, the file it opened
// must be root's or the user's, and written by nobody else, or that read allows nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { START_MODES, configLines, dashboardApi, runVesk as vesk, startLinkedAgent, tempHome } from './lib/harness.js';

const NOBODY = 65534;

function mode(dir, bits) {
  fs.mkdirSync(dir);
  fs.chmodSync(dir, bits);
}

test('a policy.json link that leads nowhere: into a folder where others could make its target, it stops the start, once and named; into a private folder it does not', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give folders to another account (CI runs as root)');
  // Each case makes the folder the link leads into, and names who else may write there.
  const cases = [
    { name: 'a private folder (0700)', make: (d) => fs.mkdirSync(d, { mode: 0o700 }) },
    { name: 'a sticky folder every account may write (1777)', make: (d) => mode(d, 0o1777), writers: 'other users (mode 1777)' },
    { name: 'a folder every account may write (0777)', make: (d) => mode(d, 0o777), writers: 'other users (mode 0777)' },
    {
      name: 'a folder of root\'s that user nobody may write through an ACL entry',
      make: (d) => {
        mode(d, 0o755);
        execFileSync('setfacl', ['-m', `u:${NOBODY}:rwx`, d]);
      },
      writers: `user nobody (uid ${NOBODY}) through its ACL`,
    },
    {
      name: 'a folder of another account',
      make: (d) => {
        mode(d, 0o755);
        fs.chownSync(d, NOBODY, NOBODY);
      },
      writers: null,  // named in its own words
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const h = fs.realpathSync(tempHome(t));
      const data = path.join(h, '.orvelvesk');
      fs.mkdirSync(data, { mode: 0o700 });
      const into = path.join(h, 'into');
      c.make(into);
      const link = path.join(data, 'policy.json');
      const target = path.join(into, 'policy.json');
      fs.symlinkSync(target, link);
      const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
      if (c.writers === undefined) {
        const r = vesk(env, ['-mcp-config']);
        assert.equal(r.status, 0, r.stderr);
        return;
      }
      // Another account could make the target first, with an allow-list of its own. One
      // link, one problem, and the way out is to remove it.
      const exact = c.writers && `${link} leads to ${target}, which does not exist yet, in ${into}, which can be written ` +
        `by ${c.writers}; remove the link ${link}`;
      const named = (problems, what) => {
        assert.equal(problems.length, 1, what);
        if (exact) assert.equal(problems[0], exact, what);
        assert.ok(problems[0].includes(link) && problems[0].endsWith(`; remove the link ${link}`), what);
      };
      for (const args of START_MODES) {
        const r = vesk(env, args);
        assert.equal(r.status, 1, `${args}: ${r.stderr}`);
        named(configLines(r.stderr), `${args}: ${r.stderr}`);
      }
      const checks = JSON.parse(vesk(env, ['-doctor', '-json']).stdout).checks.filter((x) => x.name === 'data');
      assert.ok(checks.every((x) => x.status === 'fail'), JSON.stringify(checks));
      named(checks.map((x) => x.detail), JSON.stringify(checks, null, 1));
      assert.deepEqual(fs.readdirSync(into), []);
    });
  }
});

test('policy.json replaced while the agent runs by one that others could have written: the next runs are refused, and the ledger says why', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give files to another account (CI runs as root)');
  const { gw, agent, home } = await startLinkedAgent(t, { policy: [{ program: 'sh' }] });
  const api = await dashboardApi(agent).ready();
  const policy = path.join(agent.dataDir, 'policy.json');
  let n = 0;
  const run = (argv) => gw.request({ type: 'tool_call', id: `t${++n}`, capability: 'exec.sandboxed', args: { argv } }, 20000);
  // Writes `allow` as a file (or a link to `target` made by `make`) beside policy.json and
  // renames it over, as an editor saves.
  const replace = (make) => {
    const tmp = `${policy}.new`;
    make(tmp);
    fs.renameSync(tmp, policy);
  };
  const text = (allow) => JSON.stringify({ exec: { allow: allow.map((program) => ({ program })) } });
  // What the replacement lets run: more than the original, ffmpeg among it as the dashboard lists it.
  const more = text(['sh', 'touch', 'ffmpeg']);
  const cases = [
    {
      name: 'a link to a file of another account',
      make: (p) => {
        const theirs = path.join(home, 'theirs.json');
        fs.writeFileSync(theirs, more);
        fs.chownSync(theirs, NOBODY, NOBODY);
        fs.symlinkSync(theirs, p);
      },
    },
    {
      name: 'a file of ours that user nobody may write through an ACL entry',
      make: (p) => {
        fs.writeFileSync(p, more, { mode: 0o600 });
        execFileSync('setfacl', ['-m', `u:${NOBODY}:rw-`, p]);
      },
    },
    {
      name: 'a file of ours that a group of nobody\'s may write',
      make: (p) => {
        fs.writeFileSync(p, more);
        fs.chownSync(p, 0, NOBODY);
        fs.chmodSync(p, 0o664);
      },
    },
  ];
  const ours = () => replace((p) => fs.writeFileSync(p, text(['sh']), { mode: 0o600 }));
  const shRuns = async (what) => {
    const r = await run(['sh', '-c', 'true']);
    assert.equal(r.ok, true, `${what}: ${r.error}`);
  };
  await shRuns('at the start');
  for (const c of cases) {
    await t.test(c.name, async () => {
      const before = agent.journal().length;
      replace(c.make);
      const planted = path.join(agent.workspace, `planted-${n}`);
      const touched = await run(['touch', planted]);
      assert.equal(touched.ok, false, JSON.stringify(touched));
      assert.ok(!fs.existsSync(planted), 'the program the replacement allows ran');
      // Nothing at all is allowed by that read, not even what the original allowed.
      const sh = await run(['sh', '-c', 'true']);
      assert.equal(sh.ok, false, JSON.stringify(sh));
      const programs = (await api.get('/api/policy')).body.programs ?? [];
      assert.deepEqual(programs.filter((p) => p.allowed), []);
      const errors = agent.journal().slice(before).filter((e) => e.action === 'exec.policy_error');
      assert.ok(errors.length >= 1, JSON.stringify(agent.journal().slice(before), null, 1));
      for (const e of errors) {
        assert.equal(e.decision, 'deny-all');
        assert.ok(e.detail.startsWith(`${policy} `), e.detail);
      }
      assert.equal(agent.journal().slice(before).filter((e) => e.action === 'exec.run').length, 0);
      // Put back as the user's own, it is read again at the next run.
      ours();
      await shRuns(`after ${c.name}`);
    });
  }
});

// Swaps the names `a` and `b` in `dir` for ever, each time with one atomic exchange
// (renameat2 RENAME_EXCHANGE), so that each name always stands for one of the two.
const EXCHANGER = `
require 'syscall.ph';
my ($dir, $a, $b) = @ARGV;
chdir $dir or die "chdir $dir: $!\\n";
$| = 1;
print "ready\\n";
for (;;) {
  syscall(&SYS_renameat2, -100, $a, -100, $b, 2) == 0 or die "renameat2: $!\\n";
  select(undef, undef, undef, 0.0002);
}
`;

// The file is judged as it was opened, not by a look at its name before: while policy.json
// turns again and again between the user's own allow-list and a link to another account's,
// which allows one more program, that program never runs.
test('policy.json swapped in a loop with a link to another account\'s allow-list: its extra program never runs', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give files to another account (CI runs as root)');
  let loop;
  t.after(() => {
    if (loop && loop.exitCode === null && loop.signalCode === null) loop.kill('SIGKILL');
  });
  const { gw, agent, home } = await startLinkedAgent(t, { policy: [{ program: 'sh' }] });
  const theirs = path.join(home, 'theirs.json');
  fs.writeFileSync(theirs, JSON.stringify({ exec: { allow: [{ program: 'sh' }, { program: 'touch' }] } }));
  fs.chownSync(theirs, NOBODY, NOBODY);
  fs.symlinkSync(theirs, path.join(agent.dataDir, 'policy.alt'));
  loop = spawn('perl', ['-e', EXCHANGER, agent.dataDir, 'policy.json', 'policy.alt'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  loop.stderr.on('data', (d) => (err += d));
  await once(loop.stdout, 'data');

  const RUNS = 300;
  const replies = [];
  let next = 0;
  await Promise.all(Array.from({ length: 4 }, async () => {
    while (next < RUNS) {
      const i = next++;
      replies.push(await gw.request({
        type: 'tool_call', id: `t${i}`, capability: 'exec.sandboxed', args: { argv: ['touch', `planted-${i}`] },
      }, 30000));
    }
  }));
  assert.equal(loop.exitCode, null, `the swap loop stopped early: ${err}`);
  loop.kill('SIGKILL');
  await once(loop, 'exit');

  const planted = fs.readdirSync(agent.workspace).filter((n) => n.startsWith('planted-'));
  assert.deepEqual(planted, [], `${planted.length} of ${RUNS} runs of touch ran`);
  assert.deepEqual(replies.filter((r) => r.ok), []);
  const ledger = agent.journal();
  assert.deepEqual(ledger.filter((e) => e.action === 'exec.run'), []);
  // Both turned up: the link, judged and refused, and the user's own list, which lacks touch.
  const errors = ledger.filter((e) => e.action === 'exec.policy_error');
  assert.ok(errors.length > 0, 'the link was never read');
  for (const e of errors) assert.ok(e.detail.startsWith(`${path.join(agent.dataDir, 'policy.json')} `), e.detail);
  assert.ok(ledger.some((e) => e.action === 'exec.refused' && e.decision === 'not in user policy'), 'the user\'s own list was never read');
});
