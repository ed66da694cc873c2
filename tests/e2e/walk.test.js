// The way to what a link in the data directory leads to is walked as the kernel walks it: each
// link on the way is followed where it stands, so a ".." after a link climbs out of the folder
// the link leads into, not out of the folder that holds the link; a link another account made
// is theirs to re-point; and a folder others may write on the way lets them re-point a link of
// ours in it. The allow-list read at each run is walked the same way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { START_MODES, configLines, runVesk as vesk, startLinkedAgent, tempHome } from './lib/harness.js';

const NOBODY = 65534;
const allowList = (...programs) => JSON.stringify({ exec: { allow: programs.map((program) => ({ program })) } });

// A home of root's with a private data directory; gives the home, the data directory and the
// environment that names it.
function home(t) {
  const h = fs.realpathSync(tempHome(t));
  const data = path.join(h, '.orvelvesk');
  fs.mkdirSync(data, { mode: 0o700 });
  return { h, data, env: { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() } };
}

// Every start mode stops with status 1 and names exactly `problems` (in any order); the
// self-check fails the data directory with the same.
function refused(env, problems) {
  const sorted = [...problems].sort();
  for (const args of START_MODES) {
    const r = vesk(env, args);
    assert.equal(r.status, 1, `${args}: ${r.stderr}`);
    assert.deepEqual(configLines(r.stderr).sort(), sorted, `${args}: ${r.stderr}`);
  }
  const checks = JSON.parse(vesk(env, ['-doctor', '-json']).stdout).checks.filter((c) => c.name === 'data');
  assert.deepEqual(checks.map((c) => c.status), problems.map(() => 'fail'), JSON.stringify(checks, null, 1));
  assert.deepEqual(checks.map((c) => c.detail).sort(), sorted);
}

test('policy.json leading through a link and then "..": every folder the kernel passes is judged, also one it climbs out of again', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give a folder to another account (CI runs as root)');
  const cases = [
    {
      name: 'a folder every account may write',
      make: (pub) => fs.chmodSync(pub, 0o777),
      why: (pub, link) => `${pub} can be written by other users (mode 0777), so what ${link} leads to below it is not safe; ` +
        `run chmod go-w ${pub}`,
    },
    {
      name: 'a folder of another account',
      make: (pub) => fs.chownSync(pub, NOBODY, NOBODY),
      why: (pub, link) => `${pub} is owned by another user (uid ${NOBODY}, nobody), so what ${link} leads to below it ` +
        `is not safe; remove the link ${link}`,
    },
  ];
  for (const c of cases) {
    // HOME/safe (private) holds lnk -> OUT/pub/deep: HOME/safe/lnk/.. is OUT/pub, not HOME/safe, and
    // HOME/safe/lnk/../.. is OUT, reached through pub, where deep could be swapped for a link to anywhere.
    for (const climb of ['..', '../..']) {
      await t.test(`${c.name}, lnk/${climb}`, () => {
        const { h, data, env } = home(t);
        const out = fs.realpathSync(tempHome(t));
        const pub = path.join(out, 'pub');
        fs.mkdirSync(path.join(pub, 'deep'), { recursive: true, mode: 0o755 });
        const lands = path.resolve(pub, 'deep', climb);
        fs.writeFileSync(path.join(lands, 'p.json'), allowList('echo'), { mode: 0o644 });
        c.make(pub);
        const safe = path.join(h, 'safe');
        fs.mkdirSync(safe, { mode: 0o700 });
        fs.symlinkSync(path.join(pub, 'deep'), path.join(safe, 'lnk'));
        const link = path.join(data, 'policy.json');
        fs.symlinkSync(`${safe}/lnk/${climb}/p.json`, link);  // as written: path.join would drop the ".."
        refused(env, [c.why(pub, link)]);
      });
    }
  }
});

test('policy.json leading through a link another account made in its own folder: both are named, though the link leads back into ours', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give a link to another account (CI runs as root)');
  const { h, data, env } = home(t);
  const mine = path.join(h, 'mine');
  fs.mkdirSync(mine, { mode: 0o700 });
  fs.writeFileSync(path.join(mine, 'p.json'), allowList('echo'), { mode: 0o600 });
  // OUT/theirs (nobody's, 0755) holds nlink (nobody's) -> HOME/mine: nobody may re-point it at will.
  const theirs = path.join(fs.realpathSync(tempHome(t)), 'theirs');
  fs.mkdirSync(theirs, { mode: 0o755 });
  const nlink = path.join(theirs, 'nlink');
  fs.symlinkSync(mine, nlink);
  fs.lchownSync(nlink, NOBODY, NOBODY);
  fs.chownSync(theirs, NOBODY, NOBODY);
  const link = path.join(data, 'policy.json');
  fs.symlinkSync(path.join(nlink, 'p.json'), link);
  refused(env, [
    `${theirs} is owned by another user (uid ${NOBODY}, nobody), so what ${link} leads to below it is not safe; remove the link ${link}`,
    `${nlink} is a link of another user (uid ${NOBODY}, nobody), so what ${link} leads to below it is not safe; remove the link ${link}`,
  ]);
});

// Each run reads the allow-list again: a link of ours on its way, in a folder opened to others
// after the start, could have been re-pointed by any of them, so that read allows nothing.
test('a link on the way to the allow-list re-pointed after its folder was opened to others: the wider list is not used, and the ledger says why', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to make the folders of another account\'s case (CI runs as root)');
  const { gw, agent, home: h } = await startLinkedAgent(t);
  let n = 0;
  const run = (argv) => gw.request({ type: 'tool_call', id: `t${++n}`, capability: 'exec.sandboxed', args: { argv } }, 20000);
  // policy.json -> HOME/ways/cur/policy.json, cur -> HOME/lists/a, whose list allows only true.
  const a = path.join(h, 'lists', 'a');
  fs.mkdirSync(a, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(a, 'policy.json'), allowList('true'), { mode: 0o600 });
  const ways = path.join(h, 'ways');
  fs.mkdirSync(ways, { mode: 0o700 });
  const cur = path.join(ways, 'cur');
  fs.symlinkSync(a, cur);
  const policy = path.join(agent.dataDir, 'policy.json');
  fs.symlinkSync(path.join(cur, 'policy.json'), policy);
  const first = await run(['true']);
  assert.equal(first.ok, true, first.error);

  // Opened to others, and cur re-pointed to a folder of root's whose list also allows touch.
  fs.chmodSync(ways, 0o777);
  const wide = fs.realpathSync(tempHome(t));
  fs.writeFileSync(path.join(wide, 'policy.json'), allowList('true', 'touch'), { mode: 0o644 });
  fs.symlinkSync(wide, `${cur}.new`);
  fs.renameSync(`${cur}.new`, cur);
  const before = agent.journal().length;
  const planted = path.join(agent.workspace, 'planted');
  const touched = await run(['touch', planted]);
  const why = `${ways} can be written by other users (mode 0777), so what ${policy} leads to below it is not safe; ` +
    `run chmod go-w ${ways}`;
  assert.equal(touched.ok, false, JSON.stringify(touched));
  assert.equal(touched.error, `refused: the allow-list ${policy} is not used: ${why}`);
  assert.ok(!fs.existsSync(planted), 'the program the wider list allows ran');
  const since = agent.journal().slice(before);
  assert.deepEqual(since.filter((e) => e.action === 'exec.policy_error').map((e) => [e.decision, e.detail]), [['deny-all', why]],
    JSON.stringify(since, null, 1));
  assert.deepEqual(since.filter((e) => e.action === 'exec.run'), []);
});
