// Helpers for the dashboard page tests: a folder for this run's screenshots, a proxy that can
// hold chosen routes unanswered, and checks of the page's layout.
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { VESK } from './harness.js';

// Screenshots go beside the build, in one folder per run: <build>/page-screenshots/<run>/.
let runDir = null;
export function screenshotPath(name) {
  if (!runDir) {
    const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\..*/, '');
    runDir = path.join(path.dirname(VESK), 'page-screenshots', `${stamp}-${process.pid}`);
    fs.mkdirSync(runDir, { recursive: true });
  }
  return path.join(runDir, `${name}.png`);
}

// An HTTP proxy in front of the agent's dashboard on 127.0.0.1. Requests whose path `hang`
// accepts are held open and never answered; every other request is passed on with its Origin
// rewritten to the agent's own, as the agent's origin guard wants. `held` counts the held
// requests still open, `heldMax` the most that were open at once, `heldTotal` all of them.
export async function startProxy(t, agentListen, { hang = () => false } = {}) {
  const [host, port] = agentListen.split(':');
  const stats = { held: 0, heldMax: 0, heldTotal: 0 };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://proxy');
    if (hang(url.pathname)) {
      stats.held++;
      stats.heldTotal++;
      stats.heldMax = Math.max(stats.heldMax, stats.held);
      req.socket.once('close', () => { stats.held--; });
      return;
    }
    const headers = { ...req.headers, host: agentListen };
    if (headers.origin) headers.origin = `http://${agentListen}`;
    const out = http.request({ host, port: Number(port), method: req.method, path: req.url, headers }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    out.on('error', () => { res.destroy(); });
    req.pipe(out);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(async () => {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  });
  return { url: `http://127.0.0.1:${server.address().port}`, stats };
}

// The page's layout at the current window size: whether the page scrolls sideways, and every
// visible button, pill and tag whose text takes more than one line.
export function layoutProblems(page) {
  return page.evaluate(() => {
    const out = { scrollWidth: document.documentElement.scrollWidth, width: window.innerWidth, wrapped: [] };
    for (const n of document.querySelectorAll('button, .pill, .tag, .count')) {
      const r = n.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      const cs = getComputedStyle(n);
      let line = parseFloat(cs.lineHeight);
      if (Number.isNaN(line)) line = parseFloat(cs.fontSize) * 1.2;
      const inner = r.height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom)
        - parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth);
      if (inner > line * 1.5) out.wrapped.push(`${n.tagName.toLowerCase()}.${n.className} "${n.textContent.trim()}"`);
    }
    return out;
  });
}

// Text that leaves its card at the current window size: every visible card whose own box
// scrolls sideways, every text outside a table that reaches past the card's edge, and every
// table wider than both its card and its own minimum width (a table may scroll inside its
// card, but long text in it must not make it wider still).
export function cardOverflows(page) {
  return page.evaluate(() => {
    const out = [];
    const name = (card) => card.id || card.closest('section')?.id || card.className;
    for (const card of document.querySelectorAll('.card')) {
      const box = card.getBoundingClientRect();
      if (!box.width || !box.height) continue;
      const cs = getComputedStyle(card);
      const inner = card.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const tables = [...card.querySelectorAll('table')];
      if (!tables.length && card.scrollWidth > card.clientWidth) out.push(`${name(card)} scrolls: ${card.scrollWidth} > ${card.clientWidth}`);
      for (const t of tables) {
        const width = t.getBoundingClientRect().width;
        const allowed = Math.max(inner, parseFloat(getComputedStyle(t).minWidth) || 0);
        if (width > allowed + 1) out.push(`${name(card)} table #${t.id} is ${Math.round(width)} px, at most ${Math.round(allowed)}`);
      }
      const right = box.left + card.clientLeft + card.clientWidth;
      const walk = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (!n.textContent.trim() || n.parentElement.closest('table')) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        const r = range.getBoundingClientRect();
        if (r.width && r.right > right + 0.5) out.push(`${name(card)}: "${n.textContent.trim().slice(0, 40)}" reaches ${Math.round(r.right)} > ${Math.round(right)}`);
      }
    }
    return out;
  });
}
