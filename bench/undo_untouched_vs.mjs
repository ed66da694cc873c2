// Side by side, through the real agent over the link: the undo of a job whose only source is a
// 1 GiB file the job did not touch, from "job.undo" to its "job.undone" (goal: under 50 ms; an
// undo that copies the file back takes about a second and a half). Each round submits a fresh
// job (its snapshot is not timed), undoes it, and drops its snapshot; the two programs take turns,
// each figure the median of its rounds.
//
//   node bench/undo_untouched_vs.mjs BEFORE_VESK AFTER_VESK [rounds]
import fs from 'node:fs';
import path from 'node:path';
import { startLinkedAgent } from '../tests/e2e/lib/harness.js';

const [before, after] = process.argv.slice(2, 4);
const rounds = Number(process.argv[4] || 5);
if (!before || !after) {
  console.error('usage: node bench/undo_untouched_vs.mjs BEFORE_VESK AFTER_VESK [rounds]');
  process.exit(2);
}
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

async function contender(bin) {
  const { gw, agent } = await startLinkedAgent(t, { bin, policy: [{ program: 'true' }] });
  const big = path.join(agent.workspace, 'raw', 'big.bin');
  const fd = fs.openSync(big, 'w', 0o600);
  const chunk = Buffer.alloc(1 << 20);
  for (let i = 0; i < chunk.length; ++i) chunk[i] = (i * 2654435761) >>> 13;
  for (let i = 0; i < 1024; ++i) fs.writeSync(fd, chunk);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  let n = 0;
  return async () => {
    const id = `b${++n}`;
    gw.send({
      type: 'job.submit', id: `r-${id}`,
      job: {
        id, plan: { steps: [{ id: 's1', capability: 'exec.sandboxed', argv: ['true'] }] },
        grant: { capabilities: ['exec.sandboxed'], output_dir: 'out', sources: ['raw/big.bin'], max_runtime_sec: 600 },
        created_at_unix: Math.floor(Date.now() / 1000),
      },
    });
    const done = await gw.next((m) => m.type === 'job.done' && m.job_id === id, 120000, `job.done ${id}`);
    if (done.state !== 'done') throw new Error(`${bin}: ${done.note}`);
    const start = process.hrtime.bigint();
    gw.send({ type: 'job.undo', id: `u-${id}`, job_id: id });
    const undone = await gw.next((m) => m.type === 'job.undone' && m.job_id === id, 120000, `job.undone ${id}`);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (!undone.ok) throw new Error(`${bin}: ${undone.error}`);
    fs.rmSync(path.join(agent.workspace, '.vesk-snapshots', id), { recursive: true, force: true });
    return ms;
  };
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)];
try {
  const runs = { before: await contender(before), after: await contender(after) };
  const times = { before: [], after: [] };
  for (let i = 0; i < rounds; ++i) {
    const order = i % 2 === 0 ? ['before', 'after'] : ['after', 'before'];
    for (const side of order) times[side].push(await runs[side]());
  }
  const b = median(times.before);
  const a = median(times.after);
  console.log(`undo of a job whose only source is an untouched 1 GiB file: before ${b.toFixed(1)} ms, ` +
    `after ${a.toFixed(1)} ms (goal: under 50 ms)`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
