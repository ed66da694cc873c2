// Side by side, over the same link to the real agent: a one-step `true` job from
// "job.submit" to its "job.done", against the same program run alone through "tool_call"
// (its reply). The difference is what a job adds to one confined run: the journal entries,
// the snapshot, the record saves and the progress messages.
//
//   VESK_BIN=build/<dir>/vesk node bench/jobs_link_vs.mjs [rounds]
import { startLinkedAgent } from '../tests/e2e/lib/harness.js';

const rounds = Number(process.argv[2] || 200);
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

const { gw } = await startLinkedAgent(t, { policy: [{ program: 'true' }] });
const socket = gw.socket;

// Resolves when the next message that `pred` accepts arrives (no polling).
function arrival(pred) {
  return new Promise((resolve) => {
    const on = (data) => {
      const m = JSON.parse(data.toString());
      if (pred(m)) {
        socket.off('message', on);
        resolve(m);
      }
    };
    socket.on('message', on);
  });
}

async function runAlone(i) {
  const id = `t${i}`;
  const got = arrival((m) => m.type === 'reply' && m.id === id);
  const start = process.hrtime.bigint();
  gw.send({ type: 'tool_call', id, capability: 'exec.sandboxed', args: { argv: ['true'] } });
  const r = await got;
  if (!r.ok || r.data.exit_code !== 0) throw new Error(`tool_call failed: ${JSON.stringify(r)}`);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function runJob(i) {
  const id = `bench-${i}`;
  const got = arrival((m) => m.type === 'job.done' && m.job_id === id);
  const start = process.hrtime.bigint();
  gw.send({
    type: 'job.submit', id: `s${i}`,
    job: {
      id,
      plan: { steps: [{ id: 's1', capability: 'exec.sandboxed', argv: ['true'] }] },
      grant: { capabilities: ['exec.sandboxed'], output_dir: 'out' },
      created_at_unix: Math.floor(Date.now() / 1000),
    },
  });
  const done = await got;
  if (done.state !== 'done') throw new Error(`job failed: ${JSON.stringify(done)}`);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function summary(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: q(0.5), p90: q(0.9), mean: s.reduce((a, b) => a + b, 0) / s.length };
}

try {
  for (let i = 0; i < 10; i++) {  // warm-up
    await runAlone(`w${i}`);
    await runJob(`w${i}`);
  }
  const alone = [];
  const jobs = [];
  for (let i = 0; i < rounds; i++) {  // interleaved, so drift hits both sides alike
    alone.push(await runAlone(i));
    jobs.push(await runJob(i));
  }
  const a = summary(alone);
  const j = summary(jobs);
  const f = (x) => x.toFixed(2).padStart(8);
  console.log(`rounds: ${rounds}`);
  console.log(`                         median      p90     mean (ms)`);
  console.log(`tool_call (runner alone)${f(a.median)} ${f(a.p90)} ${f(a.mean)}`);
  console.log(`job.submit -> job.done  ${f(j.median)} ${f(j.p90)} ${f(j.mean)}`);
  console.log(`job overhead: ${(j.median - a.median).toFixed(2)} ms median, ratio ${(j.median / a.median).toFixed(2)}x`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
