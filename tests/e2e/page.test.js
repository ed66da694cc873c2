// The dashboard page in headless Chromium: first against the real agent (consent approval,
// the ledger, workspace browsing), then against scripted API replies for the page's own
// rules (headlines, link-error explanations, welcome overlay, pairing, failures shown in
// words, values shown as text).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { consentApi, openBrowser, pageErrors, startLinkedAgent, waitFor } from './lib/harness.js';
import { cardOverflows, layoutProblems, screenshotPath, startProxy } from './lib/page.js';

const text = (page, sel) => page.locator(sel).first().textContent();
const until = (page, sel, want, ms = 10000) =>
  waitFor(async () => {
    const got = (await text(page, sel)) ?? '';
    return want instanceof RegExp ? want.test(got) : got === want;
  }, ms, `${sel} to read ${want}`);
const visible = (page, sel) => page.locator(sel).first().isVisible();

async function skipWelcome(page) {
  if (await visible(page, '#welcome')) await page.click('#welcomeSkip');
}

test('the real agent: the page loads cleanly, a platform read is approved in it, the ledger and workspace show', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const ws = agent.workspace;
  fs.mkdirSync(path.join(ws, 'out', 'deep'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'out', 'report.txt'), 'x'.repeat(1536));
  fs.writeFileSync(path.join(ws, 'out', 'small.txt'), 'y'.repeat(1023));
  fs.writeFileSync(path.join(ws, 'out', "<i>odd&'.txt"), 'z');

  const browser = await openBrowser(t);
  const page = await browser.newPage();
  const errors = pageErrors(page);
  const base = `http://${agent.listen}`;
  await page.goto(`${base}/`);
  assert.equal(await page.title(), 'Orvel Vesk');
  assert.equal(await page.getAttribute('link[rel=icon]', 'href'), '/brand/vesk-icon.png');

  // The first status read paints the rail and the headline.
  await until(page, '#railPill', 'connected');
  await until(page, '#headTitle', 'Everything is fine');
  assert.equal(await text(page, '#consolePill'), 'online');
  assert.match(await text(page, '#railDevice'), /\S/);
  await skipWelcome(page);
  const wordmark = await page.evaluate(() => {
    const img = document.querySelector('.brand img');
    return { w: img.naturalWidth, h: img.getBoundingClientRect().height, src: img.currentSrc };
  });
  assert.equal(wordmark.h, 40);
  assert.ok(wordmark.w > 0 && wordmark.src.endsWith('/brand/vesk-black.png'), JSON.stringify(wordmark));
  await page.screenshot({ path: screenshotPath('status'), fullPage: true });

  // Every view opens with no error and no request outside the page's own origin.
  const outside = [];
  page.on('request', (r) => { if (!r.url().startsWith(base)) outside.push(r.url()); });
  for (const view of ['workspace', 'activity', 'privacy', 'journal', 'health', 'status']) {
    await page.click(`.nav[data-view=${view}]`);
  }
  await page.click('.nav[data-view=activity]');
  await until(page, '#jobList', /^(Nothing yet\.|This build cannot run durable jobs)/);
  await page.click('.nav[data-view=health]');
  await until(page, '#healthSummary', /need attention|Nothing broken|Everything checks out|cannot check itself/, 60000);
  await page.click('.nav[data-view=status]');
  await new Promise((r) => setTimeout(r, 3500)); // one more status poll
  assert.deepEqual(errors, []);
  assert.deepEqual(outside, []);

  // A platform read waits for consent: the pill and the headline say so; approve it in the page.
  fs.writeFileSync(path.join(ws, 'out', 'notes.txt'), 'from the workspace');
  const read = gw.request({ type: 'fs_read', id: 'r1', path: 'out/notes.txt', detail: 'for the <summary>', timeout_ms: 60000 }, 60000);
  await until(page, '#pendingCount', '1');
  await until(page, '#headTitle', 'Tovemark is waiting for your answer');
  assert.equal(await text(page, '#headText'), 'One action needs your approval before it can run.');
  await page.click('#headBtn'); // "Review now" opens Activity
  assert.ok(await visible(page, '#sec-consent'));
  const row = page.locator('#consentList .req').first();
  await row.waitFor();
  assert.equal(await row.locator('b').textContent(), 'read');
  assert.match(await row.textContent(), /out\/notes\.txt.*for the <summary>/);
  await row.getByText('Approve', { exact: true }).click();
  const reply = await read;
  assert.equal(reply.ok, true, reply.error);
  assert.equal(reply.data.content, 'from the workspace');
  await agent.entry((e) => e.action === 'consent.decision' && e.decision === 'approved');
  await until(page, '#consentList', 'Nothing waiting.');
  await until(page, '#pendingCount', '0');

  // The ledger: newest first, the decision tagged as the user's own ("human" as a word).
  await page.click('.nav[data-view=journal]');
  await waitFor(async () => (await page.locator('#journalRows tr').count()) > 0, 10000, 'ledger rows');
  await waitFor(async () => {
    const rows = await page.locator('#journalRows tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    return rows.find((r) => r[1] === 'consent.decision' && r[3] === 'approved' && r[4] === 'human');
  }, 10000, 'the approval in the ledger view');
  const rows = await page.locator('#journalRows tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  const times = rows.map((r) => r[0]);
  assert.deepEqual(times, [...times].sort().reverse(), 'newest first');
  assert.ok(rows.every((r) => ['human', 'window', 'system'].includes(r[4])));
  assert.equal(await visible(page, '#verifyBox'), false);
  assert.match(await text(page, '#journalCount'), /^\d+ of the last \d+ entries are decisions you were asked to make\.$/);

  // Workspace browsing: into a folder, sizes, download links, and back up.
  await page.click('.nav[data-view=workspace]');
  await page.locator('#wsRows').getByText('out', { exact: true }).click();
  await until(page, '#cwdText', '/out');
  const files = await page.locator('#wsRows tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
  assert.deepEqual(files.map((f) => f[0]), ['deep', "<i>odd&'.txt", 'notes.txt', 'report.txt', 'small.txt']);
  assert.deepEqual(files.map((f) => f[1]), ['', '1 B', '18 B', '1.5 KB', '1023 B']);
  assert.equal(await page.locator('#wsRows i').count(), 0, 'names are text, not markup');
  await page.screenshot({ path: screenshotPath('workspace') });
  const href = await page.locator('#wsRows a', { hasText: 'odd' }).getAttribute('href');
  assert.equal(href, "/api/workspace/file?path=out%2F%3Ci%3Eodd%26'.txt");
  assert.equal(await (await fetch(base + href)).text(), 'z');
  await page.locator('#wsRows').getByText('deep', { exact: true }).click();
  await until(page, '#cwdText', '/out/deep');
  await until(page, '#wsRows', 'Empty.');
  await page.click('#upBtn');
  await until(page, '#cwdText', '/out');
  await page.click('#upBtn');
  await until(page, '#cwdText', '/');

  // Sharing a file either sends it over the link or says in words why it cannot.
  await page.locator('#wsRows').getByText('out', { exact: true }).click();
  await page.locator('#wsRows tr', { hasText: 'notes.txt' }).getByText('Share').click();
  await until(page, '#wsMsg', /^(sent out\/notes\.txt to Tovemark \(share-\d+\)|error: .+)$/);
  if ((await text(page, '#wsMsg')).startsWith('sent')) {
    await gw.next((m) => m.type === 'to_platform' && m.path === 'out/notes.txt');
  }

  // With the agent gone the page says so, in place of the headline.
  await agent.stop();
  await until(page, '#headTitle', 'Orvel Vesk has stopped', 8000);
  assert.equal(await text(page, '#railPill'), 'unreachable');
  assert.equal(await visible(page, '#headBtn'), false);
});

// The page opened on the real agent, with the welcome overlay already done.
async function openPage(t, url, opts) {
  const browser = await openBrowser(t, opts);
  const page = await browser.newPage();
  await page.goto(url);
  await page.evaluate(() => localStorage.setItem('vesk.welcome', '1'));
  await page.reload();
  await until(page, '#railPill', 'connected');
  return { browser, page };
}

// A question from the platform ("consent_request"), answered by "consent_result" with its path.
const ask = (gw, file) => gw.send({ type: 'consent_request', id: `ask-${file}`, kind: 'upload', path: file, detail: `store ${file}`, timeout_ms: 120000 });
// The consent rows by the path they show, and the focus: in a consent or permission row, as
// the row's path or program and the control's label or type; elsewhere, as the element's id.
const rowPaths = (page) => page.locator('#consentList .req .mono').allTextContents();
const focusedRow = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const row = a && a.closest('.req, .prog');
  return row ? `${row.querySelector('.req .mono, .prog b').textContent}/${a.textContent || a.type}` : `${a && (a.id || a.tagName)}`;
});
const byCreated = (a, b) => (a.created < b.created ? -1 : a.created > b.created ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

test('the real agent: an approval lands on the request it was aimed at, and focus stays put', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const consent = await consentApi(agent);
  const { page } = await openPage(t, `http://${agent.listen}/`);
  await page.click('.nav[data-view=activity]');

  ask(gw, 'inbox/one.bin');
  ask(gw, 'inbox/two.bin');
  await waitFor(async () => (await rowPaths(page)).length === 2, 8000, 'two rows');
  const two = (await consent.pending()).sort(byCreated);
  assert.deepEqual(await rowPaths(page), two.map((q) => q.path), 'rows in "created", then id order');
  const first = two[0];
  const approve = page.locator('#consentList .req', { hasText: first.path }).getByText('Approve', { exact: true });
  await approve.focus();
  const box = await approve.boundingBox();

  // A third question arrives a second later; the next poll adds it below and moves nothing.
  await new Promise((r) => setTimeout(r, 1100));
  ask(gw, 'inbox/three.bin');
  await waitFor(async () => (await rowPaths(page)).length === 3, 8000, 'the third row');
  await new Promise((r) => setTimeout(r, 3300)); // and one poll more
  const three = (await consent.pending()).sort(byCreated);
  assert.equal(three[2].path, 'inbox/three.bin');
  assert.deepEqual(await rowPaths(page), three.map((q) => q.path));
  assert.equal(await focusedRow(page), `${first.path}/Approve`, 'focus stays on the same request');
  assert.deepEqual(await approve.boundingBox(), box);

  // A click where the first Approve was decides the first request, and only it.
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const result = await gw.next((m) => m.type === 'consent_result', 10000, 'a consent result');
  assert.deepEqual(result, { type: 'consent_result', path: first.path, approved: true });
  await waitFor(async () => (await rowPaths(page)).length === 2, 8000, 'the decided row removed');
  assert.deepEqual((await consent.pending()).map((q) => q.path).sort(), three.slice(1).map((q) => q.path).sort());
  assert.deepEqual(await rowPaths(page), three.slice(1).map((q) => q.path));
  assert.equal(gw.ofType('consent_result').length, 1);
  for (const q of three.slice(1)) await consent.answer(q, false);
});

test('the real agent from the keyboard: the focus keeps its place through toggles, folders and decisions', async (t) => {
  // A hand-written limit on another program's rule, which a toggle of pandoc leaves alone.
  const rules = [{ program: 'ffmpeg', max_runtime_sec: 60 }];
  const { gw, agent } = await startLinkedAgent(t, { policy: rules });
  fs.mkdirSync(path.join(agent.workspace, 'out', 'deep'), { recursive: true });
  const { page } = await openPage(t, `http://${agent.listen}/`);
  const policy = () => JSON.parse(fs.readFileSync(path.join(agent.dataDir, 'policy.json'), 'utf8')).exec.allow;
  const before = policy();

  // Space on a permission, and Space again once the list was read back: the box keeps the
  // focus, and the allow-list ends as it began.
  await page.click('.nav[data-view=privacy]');
  const pandoc = page.locator('#policyList .prog', { hasText: 'pandoc' });
  await pandoc.locator('input').focus();
  for (const [word, pill] of [['allowed', 'allowed'], ['blocked', 'blocked']]) {
    await page.keyboard.press('Space');
    await until(page, '#policyMsg', `pandoc is now ${word}.`);
    await waitFor(async () => (await pandoc.locator('.pill').textContent()) === pill, 5000, `pandoc ${pill} in the list`);
    assert.equal(await focusedRow(page), 'pandoc/checkbox');
  }
  assert.deepEqual(policy(), before);

  // Enter on a folder: the new listing's label takes the focus, and Tab goes on to its rows.
  await page.click('.nav[data-view=workspace]');
  await page.locator('#wsRows').getByText('out', { exact: true }).focus();
  await page.keyboard.press('Enter');
  await until(page, '#cwdText', '/out');
  assert.equal(await focusedRow(page), 'cwdLabel');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'deep');

  // "Review now", then decisions by Enter: the focus goes to the first question, then to the
  // same button of the next, then to the heading. A held Enter decides one question only.
  await page.click('.nav[data-view=status]');
  ask(gw, 'inbox/one.bin');
  await until(page, '#pendingCount', '1');
  await new Promise((r) => setTimeout(r, 1100)); // the second question is asked a second later
  ask(gw, 'inbox/two.bin');
  await until(page, '#pendingCount', '2');
  await until(page, '#headBtn', 'Review now');
  await page.focus('#headBtn');
  await page.keyboard.press('Enter');
  assert.equal(await focusedRow(page), 'inbox/one.bin/Approve');
  await page.keyboard.down('Enter');
  assert.deepEqual(await gw.next((m) => m.type === 'consent_result', 10000), { type: 'consent_result', path: 'inbox/one.bin', approved: true });
  await waitFor(async () => (await focusedRow(page)) === 'inbox/two.bin/Approve', 8000, 'the focus on the next question');
  await page.keyboard.down('Enter'); // the key is still held: a repeat, not a press
  await new Promise((r) => setTimeout(r, 500));
  await page.keyboard.up('Enter');
  assert.equal(gw.ofType('consent_result').length, 1);
  await page.keyboard.press('Tab');
  assert.equal(await focusedRow(page), 'inbox/two.bin/Deny');
  await page.keyboard.press('Enter');
  assert.deepEqual(await gw.next((m) => m.type === 'consent_result' && m.path === 'inbox/two.bin', 10000), { type: 'consent_result', path: 'inbox/two.bin', approved: false });
  await waitFor(async () => (await focusedRow(page)) === 'consentHeading', 8000, 'the focus on the heading');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Waiting for your approval');

  // "Test the connection" answers beside itself and in the live region.
  await page.click('.nav[data-view=status]');
  await until(page, '#headBtn', 'Test the connection');
  await page.click('#headBtn');
  await until(page, '#headMsg', 'reconnecting');
  assert.equal(await text(page, '#live'), 'reconnecting');
});

test('the real agent behind a proxy that never answers the journal: the page stays true for 40 s', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  const consent = await consentApi(agent);
  const proxy = await startProxy(t, agent.listen, { hang: (p) => p === '/api/journal' });
  const { page } = await openPage(t, `${proxy.url}/`);
  await page.click('.nav[data-view=journal]');
  await until(page, '#headTitle', 'Everything is fine');

  const wrong = [];
  const started = Date.now();
  let asked = 0, shownAfter = 0;
  while (Date.now() - started < 40000) {
    const [title, rail] = [await text(page, '#headTitle'), await text(page, '#railPill')];
    const want = asked ? 'Tovemark is waiting for your answer' : 'Everything is fine';
    if (rail !== 'connected' || (title !== want && !(asked && !shownAfter))) wrong.push(`${Date.now() - started} ms: ${title} / ${rail}`);
    if (!asked && Date.now() - started > 30000) {
      asked = Date.now();
      ask(gw, 'inbox/late.bin');
    }
    if (asked && !shownAfter && (await text(page, '#pendingCount')) === '1') shownAfter = Date.now() - asked;
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.deepEqual(wrong, []);
  assert.ok(shownAfter > 0 && shownAfter <= 4000, `the question showed after ${shownAfter} ms`);
  assert.ok(proxy.stats.heldTotal >= 5, `the journal was asked ${proxy.stats.heldTotal} times`);
  assert.equal(proxy.stats.heldMax, 1, 'one journal read at a time');
  await consent.decide((q) => q.path === 'inbox/late.bin', false);
});

test('the real agent: killed, the page disables every posting button and says so; restarted, it recovers', async (t) => {
  const { agent } = await startLinkedAgent(t);
  fs.writeFileSync(path.join(agent.workspace, 'a.txt'), 'a');
  const { page } = await openPage(t, `http://${agent.listen}/`);
  await page.click('.nav[data-view=workspace]');
  await until(page, '#wsRows', /a\.txt/);
  await page.click('.nav[data-view=status]');
  const posting = () => page.evaluate(() => [...document.querySelectorAll('[data-posts]')].map((b) => `${b.id || b.textContent}:${b.disabled}`));
  const ids = ['#pauseBtn', '#consoleReconnect', '#tunnelBtn', '#qrBtn', '#allOffBtn'];
  for (const id of ids) assert.equal(await page.isDisabled(id), false, id);
  assert.ok((await posting()).some((b) => b === 'Share:false'));

  await agent.stop('SIGKILL');
  const killed = Date.now();
  await until(page, '#consolePill', 'unreachable', 8000);
  await waitFor(async () => (await posting()).every((b) => b.endsWith(':true')), 8000 - (Date.now() - killed), 'posting buttons disabled');
  assert.ok(Date.now() - killed <= 8000);
  assert.equal(await text(page, '#railPill'), 'unreachable');
  assert.equal(await text(page, '#headTitle'), 'Orvel Vesk has stopped');

  agent.start();
  await until(page, '#railPill', 'connected', 15000);
  await waitFor(async () => (await posting()).every((b) => b.endsWith(':false')), 5000, 'posting buttons enabled');
  assert.equal(await text(page, '#consolePill'), 'online');
});

test('the real agent: downloads keep their names, unsaved pauses say so', async (t) => {
  const { agent } = await startLinkedAgent(t);
  fs.writeFileSync(path.join(agent.workspace, 'out', 'report.bin'), Buffer.from([0, 1, 2, 3, 0xff]));
  const { browser, page } = await openPage(t, `http://${agent.listen}/`);

  // A file the browser does not show is saved under its own name.
  await page.click('.nav[data-view=workspace]');
  await page.locator('#wsRows').getByText('out', { exact: true }).click();
  await until(page, '#cwdText', '/out');
  const download = new Promise((resolve) => {
    page.on('download', resolve);
    browser.on('page', (p) => p.on('download', resolve));
  });
  await page.locator('#wsRows a', { hasText: 'report.bin' }).click();
  const dl = await download;
  assert.equal(dl.suggestedFilename(), 'report.bin');
  assert.deepEqual([...fs.readFileSync(await dl.path())], [0, 1, 2, 3, 0xff]);

  // A folder where the settings file belongs: pause and resume take effect, the card says
  // the setting was not saved, and the next polls keep saying so.
  await page.click('.nav[data-view=status]');
  const settings = path.join(agent.dataDir, 'config.json');
  fs.rmSync(settings);
  fs.mkdirSync(settings);
  await page.click('#pauseBtn');
  await until(page, '#pauseText', /^Paused for now, but the setting could not be saved: .+\. Orvel Vesk will be reachable again after it restarts\.$/);
  await until(page, '#headTitle', 'Paused');
  await new Promise((r) => setTimeout(r, 3500));
  assert.match(await text(page, '#pauseText'), /^Paused for now, but the setting could not be saved: /);
  assert.equal(await text(page, '#live'), await text(page, '#pauseText'));
  await page.click('#pauseBtn');
  await until(page, '#pauseText', /^Resumed for now, but the setting could not be saved: .+\. Orvel Vesk will be paused again after it restarts\.$/);
  await until(page, '#railPill', 'connected', 10000);
  const ledger = agent.journal().filter((e) => e.action === 'agent.pause' || e.action === 'agent.resume');
  assert.deepEqual(ledger.map((e) => e.action), ['agent.pause', 'agent.resume']);

  // Once the setting can be saved again, the card says the usual.
  fs.rmdirSync(settings);
  await page.click('#pauseBtn');
  await until(page, '#pauseText', 'Paused by you. The device is not reachable from Tovemark, and it will stay this way after a reboot until you press Resume.');
  await page.click('#pauseBtn');
  await until(page, '#pauseText', 'Running. This device starts automatically when you log in and stays connected until you pause it.');
});

test('the real agent: a share says when the file was cut at 8 MiB', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  fs.writeFileSync(path.join(agent.workspace, 'small.txt'), 'small');
  fs.writeFileSync(path.join(agent.workspace, 'big.bin'), Buffer.alloc(8 * 1024 * 1024 + 10, 7));
  const { page } = await openPage(t, `http://${agent.listen}/`);
  await page.click('.nav[data-view=workspace]');
  await until(page, '#wsRows', /big\.bin/);
  // A share under 8 MiB is sent whole; a larger one is cut, and the page says so.
  await page.locator('#wsRows tr', { hasText: 'small.txt' }).getByText('Share').click();
  await until(page, '#wsMsg', /^sent small\.txt to Tovemark \(share-\d+\)$/);
  assert.equal((await gw.next((m) => m.type === 'to_platform' && m.path === 'small.txt')).truncated, false);
  await page.locator('#wsRows tr', { hasText: 'big.bin' }).getByText('Share').click();
  await until(page, '#wsMsg', /^sent the first 8 MiB of big\.bin to Tovemark \(share-\d+\)$/, 20000);
  const big = await gw.next((m) => m.type === 'to_platform' && m.path === 'big.bin');
  assert.equal(big.truncated, true);
  assert.equal(Buffer.from(big.data_base64, 'base64').length, 8 * 1024 * 1024);
});

// An undo refused (its job's snapshot moved aside) answers in that job's row, right under its
// Undo button, not at the foot of the list.
test('the real agent: a refused undo says why beside that job\'s Undo button', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ program: 'sh', max_runtime_sec: 60 }] });
  const ws = agent.workspace;
  fs.writeFileSync(path.join(ws, 'out', 'report.txt'), "the user's");
  const output = (id) => `out/${id === 'ja' ? 'report' : id}.txt`;
  for (const id of ['jb', 'ja']) {
    const steps = [{ id: 's1', capability: 'exec.sandboxed', argv: ['sh', '-c', `printf "${id}" > ${output(id)}`], output: output(id) }];
    const job = { id, plan: { steps }, grant: { capabilities: ['exec.sandboxed'], output_dir: 'out' }, created_at_unix: Math.floor(Date.now() / 1000) };
    await gw.request({ type: 'job.submit', id: `r-${id}`, job });
    assert.equal((await gw.next((m) => m.type === 'job.done' && m.job_id === id, 30000, `job.done ${id}`)).state, 'done', id);
  }
  const snapshot = path.join(ws, '.vesk-snapshots', 'ja');
  fs.renameSync(snapshot, `${snapshot}.aside`);

  const { page } = await openPage(t, `http://${agent.listen}/`);
  await page.click('.nav[data-view=activity]');
  const row = page.locator('#jobList .job[data-id=ja]');
  await row.getByText('Undo', { exact: true }).click();
  await until(page, '#jobList .job[data-id=ja] .msg', /^Could not undo: the snapshot of job ja /);
  assert.equal(fs.readFileSync(path.join(ws, 'out', 'report.txt'), 'utf8'), 'ja');
  assert.equal(await row.locator('.msg').evaluate((n) => n.classList.contains('err')), true);
  assert.equal(await text(page, '#jobList .job[data-id=jb] .msg'), '');
  assert.equal(await text(page, '#jobMsg'), '');
  const [button, said] = await row.evaluate((n) => [[...n.querySelectorAll('button')].find((b) => b.textContent === 'Undo'), n.querySelector('.msg')]
    .map((m) => m.getBoundingClientRect()).map((r) => ({ top: r.top, bottom: r.bottom })));
  assert.ok(said.top >= button.bottom && said.top - button.bottom < 40, JSON.stringify({ button, said }));
});

// ---- scripted replies ------------------------------------------------------------------------

const STATUS = {
  connected: true, paused: false, paired: true, unlinked: '', last_error: '', device_id: 'dev-1234',
  device_name: 'Desk', gateway: 'wss://gw.example/ws/vesk', workspace: '/home/u/OrvelVesk', listen: '127.0.0.1:8787',
  journal_ok: true, build: '2026-10-16T14:39', latest_build: '', update_available: false, update_required: '',
  update_url: 'https://example.test/update', update_plan: '', update_kind: '', vault_exists: false,
  vault_unlocked: false, portal_url: '',
};

// Serves the real page from the agent and answers every API call from `api`, a map of
// path -> (request) => reply, where a reply is a value to send as JSON, {status, text} for a
// plain-text answer, or null to fail the request at the network level; a handler may return
// a promise (a late reply, or one that never comes).
async function scripted(t, agent, overrides = {}, viewport = undefined) {
  const browser = await openBrowser(t, { colorScheme: 'dark', ...(viewport ? { viewport } : {}) });
  const page = await browser.newPage();
  const calls = [];
  const api = {
    '/api/status': () => STATUS,
    '/api/consent': () => ({ history: [], pending: [] }),
    '/api/workspace/list': () => ({ entries: [] }),
    '/api/policy': () => ({ path: '/home/u/.orvelvesk/policy.json', programs: [] }),
    '/api/journal': () => ({ entries: [], human_decisions: 0, shown: 0, verify_first_bad: -1 }),
    '/api/activity': () => ({ jobs: [], available: true }),
    '/api/doctor': () => ({ available: false }),
    ...overrides,
  };
  await page.route(/\/api\//, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const body = req.postData() ? JSON.parse(req.postData()) : undefined;
    calls.push({ method: req.method(), path: url.pathname, query: url.search, body });
    const fn = api[url.pathname];
    const out = fn ? await fn({ method: req.method(), body, url }) : { status: 404, text: '404 page not found' };
    if (out === null) return route.abort('connectionrefused');
    if (out.text !== undefined) return route.fulfill({ status: out.status, contentType: 'text/plain; charset=utf-8', body: out.text + '\n' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(out) + '\n' });
  });
  const errors = pageErrors(page);
  const load = async () => {
    await page.goto(`http://${agent.listen}/`);
    await waitFor(async () => (await text(page, '#headTitle')) !== 'Checking ...', 8000, 'the first status read');
  };
  return { page, api, calls, errors, load };
}

test('scripted replies: the page follows its rules', async (t) => {
  const { agent } = await startLinkedAgent(t);

  await t.test('headline order and link-error explanations', async (t) => {
    const s = await scripted(t, agent);
    const cases = [
      [{ paused: true }, 2, 'Paused', 'You paused this computer. Nothing is sent or received until you resume.', 'Resume'],
      [{}, 1, 'Tovemark is waiting for your answer', 'One action needs your approval before it can run.', 'Review now'],
      [{ connected: false }, 3, 'Tovemark is waiting for your answer', '3 actions need your approval before they can run.', 'Review now'],
      [{}, 0, 'Everything is fine', 'This computer is linked to Tovemark. You can close this window — it keeps working in the background.', 'Test the connection'],
      [{ connected: false, paired: false, unlinked: 'gone' }, 0, 'This computer is not set up yet', 'To link it to Tovemark you need a one-time code. It takes a minute.', 'Get a code from Tovemark'],
      [{ connected: false, unlinked: 'This device was removed.' }, 0, 'This computer is no longer linked', 'This device was removed. Ask Tovemark for a new one-time code, then enter it below.', 'Get a new code'],
      [{ connected: false, unlinked: '  ', last_error: 'websocket: close 4403 revoked' }, 0, 'Cannot reach Tovemark', 'The platform refused this device token. It may have been revoked. Ask Tovemark for a new pairing code and connect again.', 'Try again'],
      [{ connected: false, last_error: 'dial tcp: connection refused' }, 0, 'Cannot reach Tovemark', 'The agent could not reach the platform. Press Reconnect now. If it keeps failing, your internet may be down, or this device needs a fresh pairing code.', 'Try again'],
      [{ connected: false, last_error: 'handshake: bad status 403' }, 0, 'Cannot reach Tovemark', 'This device is not paired with the platform yet. Ask Tovemark for a pairing code and connect it below — after that the tunnel comes up on its own.', 'Try again'],
      [{ connected: false, last_error: 'read: i/o timeout' }, 0, 'Cannot reach Tovemark', 'The connection timed out. Check your internet, then press Reconnect now.', 'Try again'],
      [{ connected: false, last_error: 'something odd' }, 0, 'Cannot reach Tovemark', 'The link is down. Check your internet, then try again.', 'Try again'],
    ];
    await s.page.goto(`http://${agent.listen}/`);
    await s.page.evaluate(() => localStorage.setItem('vesk.welcome', '1'));
    for (const [patch, pending, title, sentence, button] of cases) {
      s.api['/api/status'] = () => ({ ...STATUS, ...patch });
      s.api['/api/consent'] = () => ({ history: [], pending: Array.from({ length: pending }, (_, i) => ({ id: `q${i}`, kind: 'read', path: 'a' })) });
      await s.load();
      const got = [await text(s.page, '#headTitle'), await text(s.page, '#headText'), await text(s.page, '#headBtn')];
      assert.deepEqual(got, [title, sentence, button], JSON.stringify(patch));
    }
    // The rail and console for a paused device; cards shown by link state.
    s.api['/api/status'] = () => ({ ...STATUS, paused: true });
    await s.load();
    assert.equal(await text(s.page, '#railPill'), 'paused');
    assert.equal(await text(s.page, '#consoleText'), 'You paused this device. Tovemark cannot reach it until you resume.');
    assert.equal(await visible(s.page, '#connectCard'), false);
    assert.equal(await visible(s.page, '#linkCard'), false);
    s.api['/api/status'] = () => ({ ...STATUS, last_error: 'old failure' });
    await s.load();
    assert.equal(await text(s.page, '#consoleText'), 'Vesk is online and linked. Desk can reach Tovemark.');
    assert.equal(await text(s.page, '#consoleLine'), 'device dev-1234\u00a0·\u00a0tunnel wss://gw.example/ws/vesk\u00a0·\u00a0last error: old failure');
    assert.equal(await visible(s.page, '#linkCard'), true);
    assert.deepEqual(s.errors, []);
  });

  await t.test('a narrow window turns the rail into a top bar and never widens the page', async (t) => {
    const s = await scripted(t, agent, {}, { width: 400, height: 800 });
    const long = 'a/' + 'very-long-folder-name-'.repeat(8) + 'file.txt';
    s.api['/api/consent'] = () => ({ history: [], pending: [{ id: 'q1', kind: 'read', path: long, detail: 'for the summary' }] });
    s.api['/api/journal'] = () => ({ entries: [{ action: 'workspace.read', basis: 'human', decision: 'approved', detail: long, hash: 'h', prev: '', time: '2026-12-01T10:00:00Z' }], human_decisions: 1, shown: 1, verify_first_bad: -1 });
    await s.load();
    assert.equal(await s.page.evaluate(() => getComputedStyle(document.querySelector('.rail')).position), 'static');
    assert.equal(await s.page.evaluate(() => getComputedStyle(document.querySelector('.glabel')).display), 'none');
    for (const view of ['status', 'activity', 'journal']) {
      await s.page.click(`.nav[data-view=${view}]`);
      await new Promise((r) => setTimeout(r, 200));
      assert.ok(await s.page.evaluate(() => document.documentElement.scrollWidth <= 400), view);
    }
    await s.page.click('.nav[data-view=activity]');
    await s.page.screenshot({ path: screenshotPath('narrow'), fullPage: true });
  });

  await t.test('the headline\'s reconnect buttons answer beside themselves and in the live region', async (t) => {
    const s = await scripted(t, agent);
    s.api['/api/status'] = () => ({ ...STATUS, connected: false, last_error: 'something odd' });
    const replies = [{ status: 'reconnecting' }, { status: 503, text: 'reconnect unavailable' }];
    s.api['/api/tunnel/reconnect'] = () => replies.shift();
    await s.load();
    assert.equal(await text(s.page, '#headBtn'), 'Try again');
    for (const want of ['reconnecting', 'error: reconnect unavailable']) {
      await s.page.click('#headBtn');
      await until(s.page, '#headMsg', want);
      await until(s.page, '#live', want);
    }
    await s.page.screenshot({ path: screenshotPath('headline-reconnect') });
    // A press that gets the same answer again is announced again.
    s.api['/api/tunnel/reconnect'] = () => ({ status: 'reconnecting' });
    await s.page.click('#headBtn');
    await until(s.page, '#live', 'reconnecting');
    const announced = [];
    await s.page.exposeFunction('heard', (v) => announced.push(v));
    await s.page.evaluate(() => new MutationObserver(() => window.heard(document.getElementById('live').textContent))
      .observe(document.getElementById('live'), { childList: true, characterData: true, subtree: true }));
    await s.page.click('#headBtn');
    await waitFor(() => announced.at(-1) === 'reconnecting', 5000, 'the same words announced again');
    assert.equal(await text(s.page, '#tunnelMsg'), '', 'the Tunnel card is not where this press reports');
    // Linked again: the report goes with the old headline.
    s.api['/api/status'] = () => STATUS;
    await until(s.page, '#headTitle', 'Everything is fine', 8000);
    assert.equal(await text(s.page, '#headMsg'), '');
  });

  await t.test('long unbroken tokens wrap inside their cards at 1280 and 390 px', async (t) => {
    const token = 'Tk9fQ3xZ7mW2'.repeat(25);
    assert.equal(token.length, 300);
    const when = '2026-12-01T10:00:00Z';
    const api = {
      '/api/status': () => ({ ...STATUS, workspace: `/home/u/${token}` }),
      '/api/consent': () => ({ history: [], pending: [{ id: 'q1', kind: 'read', path: `inbox/${token}`, detail: `fetch https://example.test/${token}`, created: when }] }),
      '/api/activity': () => ({ available: true, jobs: [
        { id: 'job-1', title: `convert ${token}`, state: 'failed', progress: token, note: `step ffmpeg ${token} failed`, artifacts: [`out/${token}.pdf`], undoable: true, cancelable: false, undone: false, updated_at: when }] }),
      '/api/workspace/list': () => ({ entries: [{ name: `${token}.txt`, path: `${token}.txt`, dir: false, size: 1, modified: when }] }),
      '/api/journal': () => ({ entries: [{ action: 'workspace.read', basis: 'human', decision: 'approved', detail: token, hash: 'h', prev: '', time: when }], human_decisions: 1, shown: 1, verify_first_bad: -1 }),
      '/api/policy': () => ({ path: `/home/u/.orvelvesk/${token}/policy.json`, programs: [{ name: 'pandoc', purpose: token, installed: true, allowed: false }] }),
      '/api/doctor': () => ({ available: true, report: { checks: [{ name: 'workspace', status: 'fail', detail: token }] } }),
    };
    const shows = { status: '#detailsBox', workspace: '#wsRows', activity: '#jobList', privacy: '#policyList', journal: '#journalRows', health: '#healthList' };
    const problems = [];
    for (const width of [1280, 390]) {
      const s = await scripted(t, agent, api, { width, height: 900 });
      await s.load();
      await s.page.click('#details summary');
      for (const [view, sel] of Object.entries(shows)) {
        await s.page.click(`.nav[data-view=${view}]`);
        await waitFor(async () => ((await text(s.page, sel)) ?? '').includes(token), 8000, `${view} with the token`);
        const got = await layoutProblems(s.page);
        if (got.scrollWidth !== got.width) problems.push(`${width}/${view}: page is ${got.scrollWidth} px wide`);
        for (const p of await cardOverflows(s.page)) problems.push(`${width}/${view}: ${p}`);
        if (view !== 'status') await s.page.screenshot({ path: screenshotPath(`long-${view}-${width}`), fullPage: true });
      }
      assert.deepEqual(s.errors, []);
    }
    assert.deepEqual(problems, []);
  });

  await t.test('welcome overlay once, pairing code trimmed and upper-cased, QR expiry', async (t) => {
    const s = await scripted(t, agent);
    s.api['/api/status'] = () => ({ ...STATUS, connected: false, paired: false });
    s.api['/api/pair'] = ({ body }) => (body.code === 'AB-12' ? { status: 'paired' } : { error: 'bad code' });
    await s.load();
    await s.page.locator('#welcome').waitFor();
    assert.equal(await text(s.page, '#welcomeStep'), '1 of 3');
    await s.page.screenshot({ path: screenshotPath('welcome') });
    await s.page.click('#welcomeNext');
    await s.page.click('#welcomeNext');
    assert.equal(await text(s.page, '#welcomeStep'), '3 of 3');
    assert.equal(await text(s.page, '#welcomeNext'), 'Get a code');
    await s.page.click('#welcomeSkip');
    assert.equal(await visible(s.page, '#welcome'), false);
    await s.load();
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await visible(s.page, '#welcome'), false, 'not again after Skip');

    // "Get a code" with no portal address asks in words and opens the code field.
    await s.page.click('#getCodeBtn');
    assert.equal(await text(s.page, '#connectMsg'), 'Ask Tovemark for a code, in any chat (Telegram, OpenWebUI, Orvel).');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'codeField');
    await s.page.fill('#codeField', '   ');
    await s.page.click('#pairBtn');
    await s.page.fill('#codeField', '  ab-12 ');
    await s.page.click('#pairBtn');
    await until(s.page, '#pairMsg', 'paired — connecting ...');
    assert.deepEqual(s.calls.filter((c) => c.path === '/api/pair').map((c) => c.body), [{ code: 'AB-12' }]);
    assert.equal(await s.page.inputValue('#codeField'), '');

    // Linking another device.
    s.api['/api/status'] = () => STATUS;
    await s.load();
    for (const [secs, want] of [[90, 'expires in 2 min'], [20, 'expires in 1 min']]) {
      s.api['/api/pair/code'] = () => ({ code: 'K7Q2', expires_in: secs, payload: 'x' });
      s.api['/api/pair/qr'] = () => ({ status: 404, text: 'no image in this test' });
      await s.page.click('#qrBtn');
      await until(s.page, '#qrMsg', want);
      assert.equal(await text(s.page, '#qrCode'), 'K7Q2');
      assert.match(await s.page.getAttribute('#qrImg', 'src'), /^\/api\/pair\/qr\?t=\d{13}$/);
    }
    s.api['/api/pair/code'] = () => ({ error: 'the platform said no' });
    await s.page.click('#qrBtn');
    await until(s.page, '#qrMsg', 'the platform said no');
    assert.equal(await visible(s.page, '#qrBox'), false);
  });

  await t.test('ledger warnings, sizes, values as text, failures in words', async (t) => {
    const s = await scripted(t, agent);
    const nasty = '<img src=x onerror="window.hacked=1">';
    s.api['/api/consent'] = () => ({ history: [], pending: [{ id: 'q1', kind: 'write', path: nasty, detail: nasty }] });
    s.api['/api/consent'] = ({ method, body }) => (method === 'POST'
      ? { known: body.id !== 'q1', status: 'ok' }
      : { history: [], pending: [{ id: 'q1', kind: 'write', path: nasty, detail: nasty }] });
    s.api['/api/workspace/list'] = ({ url }) => (url.searchParams.get('path') === ''
      ? { entries: [{ name: nasty, path: nasty, dir: false, size: 1536, modified: '2026-12-01T10:00:00Z' }] }
      : { error: 'no such folder' });
    s.api['/api/journal'] = () => ({
      entries: [
        { action: 'agent.start', basis: 'system', decision: 'ok', detail: nasty, hash: 'h1', prev: '', time: '2026-12-01T10:00:00Z' },
        { action: 'consent.decision', basis: 'human', decision: 'approved', detail: 'q1', hash: 'h2', prev: 'h1', time: '2026-12-01T10:00:01Z' },
      ],
      human_decisions: 1, shown: 2, verify_first_bad: 0,
    });
    s.api['/api/share'] = () => ({ status: 503, text: 'sharing unavailable' });
    await s.load();
    await s.page.evaluate(() => localStorage.setItem('vesk.welcome', '1'));

    await s.page.click('.nav[data-view=activity]');
    const req = s.page.locator('#consentList .req').first();
    assert.match(await req.textContent(), /<img src=x onerror="window.hacked=1">/);
    await req.getByText('Approve', { exact: true }).click();
    await until(s.page, '#consentMsg', 'That request had already expired or was already answered — no decision was recorded.');
    assert.deepEqual(s.calls.filter((c) => c.method === 'POST' && c.path === '/api/consent').map((c) => c.body), [{ id: 'q1', approve: true }]);

    await s.page.click('.nav[data-view=journal]');
    await until(s.page, '#verifyText', 'Line 1 does not match the chain. Something was changed or the file was damaged — treat everything below as unverified.');
    assert.equal(await text(s.page, '#journalCount'), '1 of the last 2 entries are decisions you were asked to make.');
    const rows = await s.page.locator('#journalRows tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows.map((r) => [r[1], r[4]]), [['consent.decision', 'human'], ['agent.start', 'system']]);
    s.api['/api/journal'] = () => ({ entries: [], human_decisions: 0, shown: 0, verify_first_bad: -1, verify_error: 'open journal.jsonl: permission denied' });
    await s.page.click('.nav[data-view=status]');
    await s.page.click('.nav[data-view=journal]');
    await until(s.page, '#verifyText', 'The journal could not be read (open journal.jsonl: permission denied). Nothing below is verified.');
    assert.equal(await text(s.page, '#journalCount'), 'Nothing recorded yet.');

    await s.page.click('.nav[data-view=workspace]');
    await until(s.page, '#wsRows', /1\.5 KB/);
    await s.page.locator('#wsRows').getByText('Share').click();
    await until(s.page, '#wsMsg', 'error: sharing unavailable');
    assert.equal(await s.page.evaluate(() => window.hacked), undefined);
    assert.equal(await s.page.locator('img[src=x]').count(), 0);

    // The agent stops answering, then comes back.
    s.api['/api/status'] = () => null;
    await until(s.page, '#headTitle', 'Orvel Vesk has stopped', 8000);
    assert.equal(await text(s.page, '#railPill'), 'unreachable');
    s.api['/api/status'] = () => STATUS;
    await until(s.page, '#headTitle', 'Tovemark is waiting for your answer', 8000);
    assert.equal(await text(s.page, '#railPill'), 'connected');
  });

  await t.test('jobs, permissions, private mode, health and updates', async (t) => {
    const s = await scripted(t, agent);
    let allowed = { pandoc: true, ffmpeg: true, convert: false };
    s.api['/api/status'] = () => ({ ...STATUS, update_available: true, latest_build: '2026-11-01T00:00', update_plan: 'Install it with dnf.', update_kind: 'dnf-repo' });
    s.api['/api/activity'] = () => ({
      available: true,
      jobs: [
        { id: 'j2', title: 's1 + s2', state: 'running', progress: '1/2', artifacts: [], undoable: false, cancelable: true, undone: false, updated_at: '2026-12-01T10:00:02Z' },
        { id: 'j1', title: 'convert', state: 'done', progress: '1/1', artifacts: ['out/a.pdf', 'out/b.pdf'], undoable: true, cancelable: false, undone: false, updated_at: '2026-12-01T10:00:01Z' },
      ],
    });
    s.api['/api/undo'] = () => ({ id: 'j1', removed: ['out/a.pdf', 'out/b.pdf'], restored: ['out/c.txt'], status: 'ok' });
    s.api['/api/cancel'] = () => ({ status: 503, text: 'cancel unavailable' });
    s.api['/api/policy'] = ({ method, body }) => {
      if (method === 'POST') { allowed[body.program] = body.allow; return { ok: true, programs: [] }; }
      return { path: '/home/u/.orvelvesk/policy.json', programs: Object.entries(allowed).map(([name, on]) => ({ name, vertical: 'docs', purpose: `runs ${name}`, installed: name !== 'convert', allowed: on })) };
    };
    s.api['/api/vault'] = ({ body }) => (body.passphrase.length < 8 ? { error: 'passphrase must be at least 8 characters' } : { ok: true, exists: true, unlocked: true });
    s.api['/api/doctor'] = () => ({ available: true, report: { checks: [
      { name: 'workspace', status: 'ok', detail: 'writable' }, { name: 'sandbox', status: 'warn', detail: 'none' },
      { name: 'tunnel', status: 'warn', detail: 'offline' }, { name: 'journal', status: 'fail', detail: 'broken' },
    ] } });
    s.api['/api/update'] = () => ({ ok: false, error: 'dnf failed', output: '' });
    await s.load();

    assert.equal(await text(s.page, '#updateText'), 'A newer build is available: 2026-11-01T00:00 (you have 2026-10-16T14:39). Install it with dnf.');
    assert.equal(await s.page.getAttribute('#updateLink', 'href'), 'https://example.test/update');
    await s.page.click('#updateBtn');
    await until(s.page, '#updateMsg', 'could not update: dnf failed');
    assert.equal(await s.page.isDisabled('#updateBtn'), false);

    await s.page.click('.nav[data-view=activity]');
    await until(s.page, '#jobList', /s1 \+ s2/);
    const jobs = s.page.locator('#jobList .job');
    assert.match(await jobs.nth(0).textContent(), /running.*1\/2.*Stop/);
    assert.match(await jobs.nth(1).textContent(), /convert.*done.*Undo.*2026-12-01T10:00:01Z · j1.*out\/a\.pdf.*out\/b\.pdf/);
    // A poll of the job list leaves the focus where it was.
    await jobs.nth(1).getByText('Undo').focus();
    const reads = s.calls.filter((c) => c.path === '/api/activity').length;
    await waitFor(() => s.calls.filter((c) => c.path === '/api/activity').length > reads, 6000, 'a job list poll');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await s.page.evaluate(() => `${document.activeElement.closest('.job')?.dataset.id}/${document.activeElement.textContent}`), 'j1/Undo');
    await jobs.nth(0).getByText('Stop').click();
    await until(s.page, '#jobMsg', 'Could not stop: cancel unavailable');
    await jobs.nth(1).getByText('Undo').click();
    await until(s.page, '#jobList .job[data-id=j1] .msg', 'Undone: removed 2, restored 1 file(s).');

    await s.page.click('.nav[data-view=privacy]');
    await until(s.page, '#policyPath', 'File: /home/u/.orvelvesk/policy.json');
    await s.page.locator('#policyList .prog', { hasText: 'convert' }).locator('input').check();
    await until(s.page, '#policyMsg', 'convert is now allowed.');
    await s.page.click('#allOffBtn');
    await until(s.page, '#policyMsg', 'everything is off.');
    assert.deepEqual(allowed, { pandoc: false, ffmpeg: false, convert: false });
    await s.page.click('#allOffBtn');
    await until(s.page, '#policyMsg', 'everything was already off.');
    assert.match(await text(s.page, '#vaultText'), /^Not set up on this device yet\./);
    await s.page.screenshot({ path: screenshotPath('privacy'), fullPage: true });
    await s.page.fill('#vaultField', 'short');
    await s.page.click('#vaultCreate');
    await until(s.page, '#vaultMsg', 'error: passphrase must be at least 8 characters');
    assert.equal(await s.page.inputValue('#vaultField'), '');

    await s.page.click('.nav[data-view=health]');
    await until(s.page, '#healthSummary', '1 need attention · 2 warning');
    const marks = await s.page.locator('#healthList .mark').allTextContents();
    assert.deepEqual(marks, ['✓', '!', '!', '✗']);
    assert.deepEqual(s.errors.filter((e) => !/status of 503/.test(e)), []);
    await s.page.screenshot({ path: screenshotPath('dark'), fullPage: true });
  });
  await t.test('a late listing of an earlier folder is dropped; the label changes with the rows; cut shares', async (t) => {
    const s = await scripted(t, agent);
    const rootRows = { entries: [{ name: 'out', path: 'out', dir: true, size: 0, modified: '2026-12-01T10:00:00Z' },
      { name: 'root.txt', path: 'root.txt', dir: false, size: 3, modified: '2026-12-01T10:00:00Z' }] };
    s.api['/api/workspace/list'] = async ({ url }) => {
      if (url.searchParams.get('path') === '') return rootRows;
      await new Promise((r) => setTimeout(r, 1500));
      return { entries: [{ name: 'late.txt', path: 'out/late.txt', dir: false, size: 1, modified: '2026-12-01T10:00:00Z' }] };
    };
    await s.load();
    await s.page.click('.nav[data-view=workspace]');
    await until(s.page, '#wsRows', /root\.txt/);
    await s.page.locator('#wsRows').getByText('out', { exact: true }).click();
    assert.equal(await text(s.page, '#cwdText'), '/', 'the label waits for the listing');
    await s.page.click('#upBtn');
    await new Promise((r) => setTimeout(r, 2000)); // past the late reply
    assert.equal(await text(s.page, '#cwdText'), '/');
    const names = await s.page.locator('#wsRows tr').evaluateAll((trs) => trs.map((tr) => tr.cells[0].textContent.trim()));
    assert.deepEqual(names, ['out', 'root.txt']);

    // A share reply that says the file was cut, and one that says nothing of it.
    let n = 41;
    s.api['/api/share'] = () => ({ id: `share-${++n}`, status: 'sent', ...(n === 42 ? { truncated: true } : {}) });
    await s.page.locator('#wsRows').getByText('Share').click();
    await until(s.page, '#wsMsg', 'sent the first 8 MiB of root.txt to Tovemark (share-42)');
    await s.page.locator('#wsRows').getByText('Share').click();
    await until(s.page, '#wsMsg', 'sent root.txt to Tovemark (share-43)');
  });

  await t.test('polls skip while in flight and give up after 5 s; failed requests say "could not reach Orvel Vesk"', async (t) => {
    const s = await scripted(t, agent);
    let jobReads = 0;
    s.api['/api/activity'] = () => { jobReads++; return new Promise(() => {}); };
    s.api['/api/share'] = () => null;
    s.api['/api/workspace/list'] = () => ({ entries: [{ name: 'a.txt', path: 'a.txt', dir: false, size: 1, modified: '' }] });
    await s.load();
    await s.page.evaluate(() => localStorage.setItem('vesk.welcome', '1'));
    await s.page.click('.nav[data-view=activity]');
    await new Promise((r) => setTimeout(r, 5500));
    // 5.5 s at a 4 s period: the first read gave up after 5 s; the tick at 4 s was skipped.
    assert.equal(jobReads, 1);
    await until(s.page, '#jobMsg', 'Could not read the job list: could not reach Orvel Vesk');
    s.api['/api/activity'] = () => ({ available: true, jobs: [] });
    await until(s.page, '#jobMsg', '', 6000);
    assert.match(await text(s.page, '#jobList'), /^Nothing yet\./);

    await s.page.click('.nav[data-view=workspace]');
    await s.page.locator('#wsRows').getByText('Share').click();
    await until(s.page, '#wsMsg', 'error: could not reach Orvel Vesk');

    // A status read that never answers: "has stopped" within 8 s, posting buttons off.
    await s.page.click('.nav[data-view=status]');
    s.api['/api/status'] = () => new Promise(() => {});
    const hung = Date.now();
    await until(s.page, '#headTitle', 'Orvel Vesk has stopped', 9000);
    assert.ok(Date.now() - hung <= 8500, `stopped after ${Date.now() - hung} ms`);
    assert.equal(await text(s.page, '#consolePill'), 'unreachable');
    assert.equal(await s.page.isDisabled('#pauseBtn'), true);
    s.api['/api/status'] = () => STATUS;
    await until(s.page, '#headTitle', 'Everything is fine', 8000);
    assert.equal(await s.page.isDisabled('#pauseBtn'), false);
  });

  await t.test('keyboard: the overlay holds and gives back the focus; fields by their labels; the live region', async (t) => {
    const s = await scripted(t, agent);
    let vault = { vault_exists: false, vault_unlocked: false };
    s.api['/api/status'] = () => ({ ...STATUS, connected: false, paired: false, ...vault });
    s.api['/api/pair'] = ({ body }) => (body.code === 'AB-12' ? { status: 'paired' } : { error: 'bad code' });
    s.api['/api/vault'] = ({ body }) => {
      if (body.action === 'create') vault = { vault_exists: true, vault_unlocked: true };
      if (body.action === 'lock') vault = { vault_exists: true, vault_unlocked: false };
      if (body.action === 'unlock') vault = { vault_exists: true, vault_unlocked: true };
      return { ok: true, exists: true, unlocked: vault.vault_unlocked };
    };
    await s.load();
    await s.page.locator('#welcome').waitFor();
    const inOverlay = () => s.page.evaluate(() => document.getElementById('welcome').contains(document.activeElement));
    assert.ok(await inOverlay(), 'the overlay takes the focus');
    assert.equal(await s.page.evaluate(() => document.getElementById(document.getElementById('welcome').getAttribute('aria-labelledby')).textContent), 'This is Orvel Vesk');
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await s.page.keyboard.press(key);
      assert.ok(await inOverlay(), `focus stays in the overlay after ${key}`);
    }
    await s.page.screenshot({ path: screenshotPath('welcome-1280') });
    await s.page.keyboard.press('Escape');
    assert.equal(await visible(s.page, '#welcome'), false);
    assert.equal(await s.page.evaluate(() => localStorage.getItem('vesk.welcome')), '1', 'Escape counts as Skip');
    assert.equal(await inOverlay(), false);
    assert.equal(await s.page.evaluate(() => document.activeElement === document.body), false, 'focus goes back to the page');
    await s.page.keyboard.press('Tab');
    assert.equal(await inOverlay(), false);

    // The pairing code by its label, Enter to connect; the result is announced once.
    await s.page.focus('#getCodeBtn');
    await s.page.keyboard.press('Enter');
    const code = s.page.getByLabel('Pairing code');
    assert.equal(await code.evaluate((n) => n.id), 'codeField');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'codeField');
    await s.page.keyboard.type(' ab-12 ');
    await s.page.keyboard.press('Enter');
    await until(s.page, '#live', 'paired — connecting ...');
    assert.equal(await s.page.locator('[aria-live]').count(), 1, 'one live region');
    const noteColour = await s.page.$eval('#pairMsg', (n) => getComputedStyle(n).color);
    await code.fill('nope');
    await s.page.keyboard.press('Enter');
    await until(s.page, '#pairMsg', 'error: bad code');
    assert.equal(await text(s.page, '#live'), 'error: bad code');
    const errorColour = await s.page.$eval('#pairMsg', (n) => getComputedStyle(n).color);
    assert.notEqual(errorColour, noteColour, 'an error looks different from a note');

    // The current view is marked; Enter in the passphrase field sets up, then unlocks.
    await s.page.focus('.nav[data-view=privacy]');
    await s.page.keyboard.press('Enter');
    assert.deepEqual(await s.page.locator('.nav[aria-current=page]').allTextContents(), ['Privacy']);
    const pass = s.page.getByLabel('Passphrase');
    assert.equal(await pass.evaluate((n) => n.id), 'vaultField');
    await pass.focus();
    await s.page.keyboard.type('correct horse');
    await s.page.keyboard.press('Enter');
    await until(s.page, '#vaultMsg', 'set up and open on this device');
    await until(s.page, '#vaultText', 'Open on this device — the key is loaded in memory.');
    await s.page.click('#vaultLock');
    await until(s.page, '#vaultText', 'Set up, currently locked. Enter your passphrase to open it.');
    await pass.focus();
    await s.page.keyboard.type('correct horse');
    await s.page.keyboard.press('Enter');
    await until(s.page, '#vaultMsg', 'unlocked');
    assert.deepEqual(s.calls.filter((c) => c.path === '/api/vault').map((c) => [c.body.action, c.body.passphrase]),
      [['create', 'correct horse'], ['lock', ''], ['unlock', 'correct horse']]);
    assert.deepEqual(s.calls.filter((c) => c.path === '/api/pair').map((c) => c.body), [{ code: 'AB-12' }, { code: 'NOPE' }]);
  });

  await t.test('every view at 1280, 600 and 390 px: no sideways page, no word broken in a button or tag', async (t) => {
    const long = 'projects/' + 'a-rather-long-folder-name/'.repeat(4) + 'final-report-version-7.pdf';
    const api = {
      '/api/status': () => ({ ...STATUS, update_available: true, latest_build: '2026-11-01T00:00', update_plan: 'Install it with dnf.', update_kind: 'dnf-repo', last_error: 'dial tcp 10.0.0.1:443: connection refused' }),
      '/api/consent': () => ({ history: [], pending: [{ id: 'q1', kind: 'write', path: long, detail: 'store the converted report', created: '2026-12-01T10:00:00Z' }] }),
      '/api/workspace/list': () => ({ entries: [
        { name: 'inbox', path: 'inbox', dir: true, size: 0, modified: '2026-12-01T10:00:00Z' },
        { name: 'an-unusually-long-file-name-for-the-weekly-report.pdf', path: 'an-unusually-long-file-name-for-the-weekly-report.pdf', dir: false, size: 1536, modified: '2026-12-01T10:00:00Z' },
        { name: 'b.txt', path: 'b.txt', dir: false, size: 5 * 1048576, modified: '2026-12-01T10:00:00Z' }] }),
      '/api/activity': () => ({ available: true, jobs: [
        { id: 'job-1764583200-aaaa', title: 'convert report.docx to PDF', state: 'running', progress: '1/2', artifacts: [], undoable: false, cancelable: true, undone: false, updated_at: '2026-12-01T10:00:02Z' },
        { id: 'job-1764583100-bbbb', title: 'cut interview.mp4', state: 'done', progress: '3/3', artifacts: [long], undoable: true, cancelable: false, undone: false, updated_at: '2026-12-01T10:00:01Z' }] }),
      '/api/policy': () => ({ path: '/home/someone/.orvelvesk/policy.json', programs: [
        { name: 'libreoffice', purpose: 'convert office documents', installed: true, allowed: true },
        { name: 'whisper-cli', purpose: 'transcribe audio', installed: false, allowed: false }] }),
      '/api/journal': () => ({ entries: [
        { action: 'platform.share', basis: 'window', decision: 'local-ui', detail: long, hash: 'h1', prev: '', time: '2026-12-01T10:00:00Z' },
        { action: 'consent.server_request', basis: 'human', decision: 'approved', detail: long, hash: 'h2', prev: 'h1', time: '2026-12-01T10:00:01Z' },
        { action: 'tunnel.connected', basis: 'system', decision: 'ok', detail: 'wss://gw.example/ws/vesk', hash: 'h3', prev: 'h2', time: '2026-12-01T10:00:02Z' }],
      human_decisions: 1, shown: 3, verify_first_bad: -1 }),
      '/api/doctor': () => ({ available: true, report: { checks: [
        { name: 'sandbox', status: 'warn', detail: 'bubblewrap is not installed, so programs run unconfined' },
        { name: 'journal', status: 'ok', detail: 'the chain verifies' }] } }),
    };
    const problems = [];
    for (const width of [1280, 600, 390]) {
      const s = await scripted(t, agent, api, { width, height: 900 });
      await s.load();
      await s.page.evaluate(() => localStorage.setItem('vesk.welcome', '1'));
      for (const view of ['status', 'workspace', 'activity', 'privacy', 'journal', 'health']) {
        await s.page.click(`.nav[data-view=${view}]`);
        await new Promise((r) => setTimeout(r, 400));
        const got = await layoutProblems(s.page);
        if (got.scrollWidth !== got.width) problems.push(`${width}/${view}: page is ${got.scrollWidth} px wide`);
        for (const w of got.wrapped) problems.push(`${width}/${view}: ${w} wraps`);
        if (width !== 600) await s.page.screenshot({ path: screenshotPath(`${view}-${width}`), fullPage: true });
      }
      if (width === 390) {
        // The wide tables scroll inside their cards.
        await s.page.click('.nav[data-view=journal]');
        const card = await s.page.$eval('#journalTable', (n) => ({ table: n.scrollWidth, card: n.parentElement.clientWidth, overflow: getComputedStyle(n.parentElement).overflowX }));
        assert.ok(card.table > card.card && card.overflow === 'auto', JSON.stringify(card));
      }
      assert.deepEqual(s.errors, []);
    }
    assert.deepEqual(problems, []);
  });
});
