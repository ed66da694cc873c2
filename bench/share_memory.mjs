// Peak memory of sharing a workspace file with the platform, measured on the running agent.
// Each round starts a fresh agent (memory that the allocator keeps after a first share
// would hide the next one's peak), waits until it is linked and idle, resets its peak
// resident set (/proc/PID/clear_refs, 5), shares one file through the dashboard and waits
// for the platform to receive it. The rise of the peak over the idle resident set is
// reported as a multiple of the bytes sent. Goal: under 3x for an 8 MiB file.
// Run: VESK_BIN=build/default/vesk node bench/share_memory.mjs
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Agent, FakeGateway, dashboardApi, freePort, tempHome, waitFor } from '../tests/e2e/lib/harness.js';

const MiB = 1 << 20;
const ROUNDS = 5;
const kib = (pid, key) => {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(key + ':'));
  return parseInt(line.split(/\s+/)[1], 10);
};

async function oneShare(size) {
  const gw = await new FakeGateway().start();
  const home = tempHome();
  const agent = new Agent({ home, gateway: gw.url, listen: `127.0.0.1:${await freePort()}` }).start();
  try {
    await gw.connected();
    await gw.next((m) => m.type === 'hello', 10000, 'hello');
    const api = await dashboardApi(agent).ready();
    fs.mkdirSync(path.join(agent.workspace, 'out'), { recursive: true });
    fs.writeFileSync(path.join(agent.workspace, 'out/share.bin'), crypto.randomBytes(size));
    await new Promise((r) => setTimeout(r, 300));
    const pid = agent.proc.pid;
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
    const idle = kib(pid, 'VmRSS');
    const reply = await api.post('/api/share', { path: 'out/share.bin', note: 'bench' });
    if (!reply.body.id) throw new Error(JSON.stringify(reply.body));
    await waitFor(() => gw.ofType('to_platform').length > 0, 30000, 'the shared file');
    return ((kib(pid, 'VmHWM') - idle) * 1024) / Math.min(size, 8 * MiB);
  } finally {
    await agent.stop();
    await gw.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

for (const size of [8 * MiB, 12 * MiB]) {
  const ratios = [];
  for (let i = 0; i < ROUNDS; i++) ratios.push(await oneShare(size));
  ratios.sort((a, b) => a - b);
  console.log(`share of ${size / MiB} MiB (${Math.min(size, 8 * MiB) / MiB} MiB sent): peak rise ` +
    `${ratios[ROUNDS >> 1].toFixed(2)}x the bytes sent (median of ${ROUNDS}; ` +
    `min ${ratios[0].toFixed(2)}, max ${ratios[ROUNDS - 1].toFixed(2)})`);
}
