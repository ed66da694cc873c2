// The running agent over its link: start-up to the first "hello", idle memory, "fs_stat"
// round trips per second with 1 and 64 requests in flight, and the thread count after a
// burst of 1,000 requests. Run: VESK_BIN=build/default/vesk node bench/agent_link.mjs
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';
import { Agent, FakeGateway, freePort, tempHome, waitFor } from '../tests/e2e/lib/harness.js';

const procStatus = (pid, key) => {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(key + ':'));
  return parseInt(line.split(/\s+/)[1], 10);
};
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function startOnce() {
  const gw = await new FakeGateway().start();
  const home = tempHome();
  const agent = new Agent({ home, gateway: gw.url, listen: `127.0.0.1:${await freePort()}` });
  const t0 = performance.now();
  agent.start();
  await waitFor(() => gw.messages.find((m) => m.type === 'hello'), 10000, 'hello');
  const ms = performance.now() - t0;
  return { gw, home, agent, ms };
}

async function stop({ gw, home, agent }) {
  await agent.stop();
  await gw.close();
  fs.rmSync(home, { recursive: true, force: true });
}

// Start-up: a fresh home each time (key creation, workspace folders, ledger included).
const starts = [];
for (let i = 0; i < 15; i++) {
  const run = await startOnce();
  starts.push(run.ms);
  await stop(run);
}
console.log(`start-up to first hello: median ${median(starts).toFixed(1)} ms (min ${Math.min(...starts).toFixed(1)}, n=${starts.length})`);

const run = await startOnce();
const { gw, agent } = run;
fs.writeFileSync(`${agent.workspace}/out/a.txt`, 'x');
await new Promise((r) => setTimeout(r, 1500));
const pid = agent.proc.pid;
console.log(`idle resident memory: ${(procStatus(pid, 'VmRSS') / 1024).toFixed(1)} MiB, threads ${procStatus(pid, 'Threads')}`);

let next = 0;
const pending = new Map();
gw.socket.on('message', (data) => {
  const m = JSON.parse(data.toString());
  if (m.type === 'reply' && pending.has(m.id)) {
    pending.get(m.id)();
    pending.delete(m.id);
  }
});
const stat = () =>
  new Promise((resolve) => {
    const id = `b${next++}`;
    pending.set(id, resolve);
    gw.send({ type: 'fs_stat', id, path: 'out/a.txt' });
  });

for (const inflight of [1, 64]) {
  let done = 0;
  const end = performance.now() + 3000;
  const worker = async () => {
    while (performance.now() < end) {
      await stat();
      done++;
    }
  };
  const t0 = performance.now();
  await Promise.all(Array.from({ length: inflight }, worker));
  const secs = (performance.now() - t0) / 1000;
  console.log(`fs_stat round trips with ${inflight} in flight: ${(done / secs).toFixed(0)}/s`);
}

const baseline = procStatus(pid, 'Threads');
await Promise.all(Array.from({ length: 1000 }, stat));
let after = procStatus(pid, 'Threads');
const settleEnd = Date.now() + 5000;
while (after > baseline && Date.now() < settleEnd) {
  await new Promise((r) => setTimeout(r, 100));
  gw.send({ type: 'fs_stat', id: `settle${next++}`, path: '' });
  after = procStatus(pid, 'Threads');
}
console.log(`threads: ${baseline} before a burst of 1,000 requests, ${after} after it`);
await stop(run);
