// A data directory with several problems names them all at once, up to ten, so that the user
// can mend them in one go: the start prints each on its own "config:" line, and the
// self-check has one failed "data" check for each. Past ten, one more line says how many
// were left out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { START_MODES, configLines, runVesk as vesk, tempHome } from './lib/harness.js';

const NOBODY = 65534;

test('a data directory with several problems: the start and the self-check name each of them, up to ten', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to give files to another account (CI runs as root)');
  const foreign = (data, name) => {
    const p = path.join(data, name);
    fs.writeFileSync(p, '{}');
    fs.chownSync(p, NOBODY, NOBODY);
    const pairing = {
      'config.json': ' (the device will then need pairing again: a new config.json gets a new device id)',
      'device.key': ' (the device will then need pairing again: a new device.key is a key the platform does not know)',
    }[name] ?? '';
    return `${p} belongs to another user (uid ${NOBODY}, nobody); remove it: rm ${p}${pairing}`;
  };
  const cases = [
    {
      name: 'a file of another account and a folder every account may write',
      make: (data) => {
        const jobs = path.join(data, 'jobs');
        fs.mkdirSync(jobs);
        fs.chmodSync(jobs, 0o777);
        return [foreign(data, 'config.json'), `${jobs} can be written by other users (mode 0777); run chmod go-w ${jobs}`];
      },
    },
    { name: 'two files of another account', make: (data) => [foreign(data, 'config.json'), foreign(data, 'policy.json')] },
    {
      name: 'config.json of another account and device.key a pipe',
      make: (data) => {
        const key = path.join(data, 'device.key');
        execFileSync('mkfifo', ['-m', '600', key]);
        return [foreign(data, 'config.json'), `${key} is not a file; remove it: rm ${key} ` +
          '(the device will then need pairing again: a new device.key is a key the platform does not know)'];
      },
    },
    {
      name: 'config.json a link into a folder of another account, and device.key another account\'s',
      make: (data) => {
        const theirs = path.join(path.dirname(data), 'theirs');
        fs.mkdirSync(theirs, { mode: 0o755 });
        fs.chownSync(theirs, NOBODY, NOBODY);
        fs.writeFileSync(path.join(theirs, 'config.json'), '{}', { mode: 0o600 });
        const config = path.join(data, 'config.json');
        fs.symlinkSync(path.join(theirs, 'config.json'), config);
        return [`${theirs} is owned by another user (uid ${NOBODY}, nobody), so what ${config} leads to below it is not safe; ` +
          `remove the link ${config} (the device will then need pairing again: a new config.json gets a new device id)`,
        foreign(data, 'device.key')];
      },
    },
    {
      // U+202E would show "report<U+202E>gpj.exe" as "reportexe.jpg".
      name: 'a file of another account whose name turns the text after it around',
      make: (data) => {
        foreign(data, 'report\u202egpj.exe');
        return [`${data}/report\\u202egpj.exe belongs to another user (uid ${NOBODY}, nobody); ` +
          'its name holds Unicode format characters; remove it by hand'];
      },
    },
    {
      name: 'eleven files of another account',
      make: (data) => Array.from({ length: 11 }, (_, i) => foreign(data, `x${String(i).padStart(2, '0')}`)),
      count: 10,
    },
    {
      name: 'twelve files of another account',
      make: (data) => Array.from({ length: 12 }, (_, i) => foreign(data, `x${String(i).padStart(2, '0')}`)),
      count: 10,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const h = fs.realpathSync(tempHome(t));
      const data = path.join(h, '.orvelvesk');
      fs.mkdirSync(data, { mode: 0o700 });
      const all = c.make(data);
      const count = c.count ?? all.length;
      const more = all.length - count;
      const tail = more > 0 ? [`and ${more} more problem${more === 1 ? '' : 's'}`] : [];
      // `count` of the problems, each once, then the tail.
      const named = (got, what) => {
        assert.equal(got.length, count + tail.length, what);
        assert.deepEqual(got.slice(count), tail, what);
        const problems = got.slice(0, count);
        assert.equal(new Set(problems).size, count, what);
        for (const p of problems) assert.ok(all.includes(p), `${what}: ${p}`);
      };
      const env = { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir() };
      for (const args of START_MODES) {
        const r = vesk(env, args);
        assert.equal(r.status, 1, `${args}: ${r.stderr}`);
        const lines = configLines(r.stderr);
        named(lines, `${args}: ${r.stderr}`);
        assert.ok(r.stderr.endsWith(`config: ${lines.at(-1)}\n`), `${args}: ${r.stderr}`);
      }
      const json = vesk(env, ['-doctor', '-json']);
      const dataChecks = JSON.parse(json.stdout).checks.filter((x) => x.name === 'data');
      for (const x of dataChecks) assert.equal(x.status, 'fail');
      named(dataChecks.map((x) => x.detail), JSON.stringify(dataChecks, null, 1));
      const text = vesk(env, ['-doctor']);
      assert.equal(text.status, 1, text.stderr);
      assert.equal(text.stdout.split('\n').filter((l) => l.startsWith('[fail] data ')).length, count + tail.length, text.stdout);
    });
  }
});
