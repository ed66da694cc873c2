// Desktop libraries only in tray mode: the program maps GTK, Ayatana and their kin only when
// it shows the tray (through its tray module), and tray mode that cannot show the tray stops
// with status 1, pointing at --no-tray, after journalling "agent.stop". The tray's Open item
// opens the dashboard at the address it was bound on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Agent, VESK, dashboardApi, freePort, readJournal, tempHome, waitFor, waitForLines, xvfb } from './lib/harness.js';

const DESKTOP_LIBS = /\/lib(gtk-3|gdk-3|ayatana-|dbusmenu-|gdk_pixbuf|cairo|pango)[^/]*\.so/;
const NO_TRAY_HINT = '(run with --no-tray to start without the tray icon)';

// The desktop libraries a running process has mapped.
function desktopLibs(pid) {
  const maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
  return [...new Set(maps.split('\n').filter((l) => DESKTOP_LIBS.test(l)).map((l) => l.split(/\s+/).pop()))];
}

// Runs tray mode to its end and returns { status, stderr, journal }.
function runTray(t, bin, env = {}) {
  const h = tempHome(t);
  const listen = `127.0.0.1:0`;
  const r = spawnSync(bin, ['--listen', listen], {
    env: { PATH: process.env.PATH, HOME: h, TMPDIR: os.tmpdir(), ...env },
    encoding: 'utf8',
    timeout: 20000,
  });
  return { status: r.status, stderr: r.stderr, journal: readJournal(h) };
}

// The line that says why the tray could not be shown (the dashboard's banner, logged by a
// task of its own, may come before or after it).
function trayLine(stderr) {
  const lines = stderr.split('\n').filter((l) => / tray: /.test(l));
  assert.equal(lines.length, 1, stderr);
  return lines[0];
}

// The start and the stop of the one run, in that order, the stop carrying `why`.
function assertStartThenStop(entries, why) {
  const actions = entries.map((e) => e.action);
  const start = actions.indexOf('agent.start');
  const stop = actions.indexOf('agent.stop');
  assert.ok(start >= 0, `agent.start journalled: ${actions}`);
  assert.ok(stop > start, `agent.stop after agent.start: ${actions}`);
  assert.equal(entries[stop].detail, 'tray');
  assert.match(entries[stop].decision, why);
}

test('--mcp and --no-tray map none of the desktop libraries', async (t) => {
  // --mcp, measured once it has answered its first request.
  const h = tempHome(t);
  const mcp = spawn(VESK, ['--mcp', '--listen', `127.0.0.1:${await freePort()}`], {
    env: { PATH: process.env.PATH, HOME: h },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  t.after(() => mcp.kill('SIGKILL'));
  let out = '';
  mcp.stdout.on('data', (d) => (out += d));
  mcp.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }) + '\n');
  await waitFor(() => out.includes('\n'), 10000, 'the first reply');
  assert.equal(JSON.parse(out.split('\n')[0]).id, 1);
  assert.deepEqual(desktopLibs(mcp.pid), []);
  mcp.stdin.end();
  const [code] = await once(mcp, 'exit');
  assert.equal(code, 0);

  // --no-tray, once its dashboard answers.
  const agent = new Agent({ home: tempHome(t), listen: `127.0.0.1:${await freePort()}` }).start();
  t.after(() => agent.stop());
  await dashboardApi(agent).ready();
  assert.deepEqual(desktopLibs(agent.proc.pid), []);
  assert.deepEqual(await agent.stop(), { code: 0, signal: null });
});

test('without a display tray mode stops with status 1, pointing at --no-tray', (t) => {
  const r = runTray(t, VESK, { DISPLAY: '', WAYLAND_DISPLAY: '' });
  assert.equal(r.status, 1, r.stderr);
  const last = trayLine(r.stderr);
  assert.match(last, /tray: cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set /);
  assert.ok(last.endsWith(' ' + NO_TRAY_HINT), last);
  assertStartThenStop(r.journal, /^cannot open display/);

  // A display that cannot be opened is named.
  const bad = runTray(t, VESK, { DISPLAY: ':9999' });
  assert.equal(bad.status, 1, bad.stderr);
  assert.match(bad.stderr, /tray: cannot open display: :9999 \(run with --no-tray/);
});

// The program alone in a folder of its own, removed after the test (a hard link when the file
// system allows it): it looks for its tray module there.
function programAlone(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const bin = path.join(dir, 'vesk');
  try {
    fs.linkSync(VESK, bin);
  } catch {
    fs.copyFileSync(VESK, bin);
    fs.chmodSync(bin, 0o755);
  }
  return { dir, bin };
}

test('without its tray module tray mode stops with status 1, naming the file', (t) => {
  const { dir, bin } = programAlone(t, 'vesk-nomodule-');
  const module = path.join(dir, 'vesk-tray.so');
  const r = runTray(t, bin, { DISPLAY: ':0' });
  assert.equal(r.status, 1, r.stderr);
  const last = trayLine(r.stderr);
  assert.ok(last.includes(`tray: cannot load the tray module ${module}: `), last);
  assert.ok(last.endsWith(NO_TRAY_HINT), last);
  assertStartThenStop(r.journal, /^cannot load the tray module/);

  // A file that is not a shared object is refused the same way.
  fs.writeFileSync(module, 'not a shared object');
  const junk = runTray(t, bin, { DISPLAY: ':0' });
  assert.equal(junk.status, 1, junk.stderr);
  assert.ok(junk.stderr.includes(`tray: cannot load the tray module ${module}: `), junk.stderr);
});

test('tray mode maps the desktop libraries through its module and stops on SIGTERM', async (t) => {
  const display = await xvfb(t);
  if (!display) return t.skip('Xvfb could not be started');
  const agent = new Agent({
    home: tempHome(t),
    listen: `127.0.0.1:${await freePort()}`,
    env: { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/vesk-test-bus' },
    tray: true,
  });
  agent.start();
  t.after(() => agent.stop('SIGKILL'));
  await dashboardApi(agent).ready();
  const libs = await waitFor(() => {
    const l = desktopLibs(agent.proc.pid);
    return l.some((f) => f.includes('libgtk-3')) && l.some((f) => f.includes('libayatana-appindicator3')) && l;
  }, 10000, 'the tray module');
  assert.ok(libs.length > 2, libs.join(' '));
  assert.deepEqual(await agent.stop('SIGTERM'), { code: 0, signal: null }, agent.stderr);
  assert.match(agent.stderr, /\[VESK\] tray stopped/);
  const stop = agent.journal().filter((e) => e.action === 'agent.stop');
  assert.deepEqual(stop.map((e) => [e.detail, e.decision]), [['signal', 'local']]);
});

// The program beside a stand-in tray module that clicks the row titled `row` as the tray
// starts, then runs until it is stopped; null when no C compiler is at hand.
function clickingTrayModule(t, row) {
  const { dir, bin } = programAlone(t, 'vesk-fake-tray-');
  const source = path.join(dir, 'fake_tray.c');
  fs.writeFileSync(source, `
#include <pthread.h>
#include <string.h>
#include "tray/module_abi.h"

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int stopped;
static const vesk_tray_callbacks* cb;

static void* ready(void* arg) {
  (void)arg;
  cb->ready(cb->data);
  return NULL;
}

static int start(const vesk_tray_menu* menu, const vesk_tray_callbacks* callbacks, char* err,
                 size_t err_size) {
  (void)err;
  (void)err_size;
  cb = callbacks;
  pthread_t th;
  pthread_create(&th, NULL, ready, NULL);
  for (size_t i = 0; i < menu->item_count; i++) {
    const char* title = menu->items[i].title;
    if (title && strcmp(title, ${JSON.stringify(row)}) == 0) callbacks->clicked(callbacks->data, i);
  }
  pthread_mutex_lock(&mu);
  while (!stopped) pthread_cond_wait(&cv, &mu);
  pthread_mutex_unlock(&mu);
  callbacks->exited(callbacks->data);
  pthread_join(th, NULL);
  return 0;
}

static void stop(void) {
  pthread_mutex_lock(&mu);
  stopped = 1;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}

static void set_item_title(size_t item, const char* title) {
  (void)item;
  (void)title;
}

static const vesk_tray_module table = {VESK_TRAY_ABI, start, stop, set_item_title};

const vesk_tray_module* vesk_tray_entry(void) { return &table; }
`);
  const built = spawnSync('cc', ['-shared', '-fPIC', '-pthread', '-I', path.resolve('../../src'), '-o',
    path.join(dir, 'vesk-tray.so'), source], { encoding: 'utf8' });
  if (built.error) return null;
  assert.equal(built.status, 0, built.stderr);
  return bin;
}

test('the tray\'s Open item opens the dashboard at the address bound, not the one given', async (t) => {
  const bin = clickingTrayModule(t, 'Open Orvel Vesk');
  if (!bin) return t.skip('no C compiler to build a stand-in tray module');
  const h = tempHome(t);
  const opened = path.join(h, 'opened.txt');
  const opener = path.join(h, 'bin');
  fs.mkdirSync(opener);
  fs.writeFileSync(path.join(opener, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
  const agent = new Agent({ home: h, bin, listen: `localhost:${await freePort()}`, tray: true,
    env: { PATH: `${opener}:${process.env.PATH}` } }).start();
  t.after(() => agent.stop('SIGKILL'));
  const [, url] = await waitFor(() => agent.stderr.match(/ \| UI (\S+) \| workspace /), 10000, 'the banner');
  const line = await waitForLines(opened, 10000, 'the opener');
  assert.equal(url, `http://127.0.0.1:${agent.listen.split(':')[1]}/`);
  assert.equal(line, `${url}\n`);
  assert.deepEqual(await agent.stop('SIGTERM'), { code: 0, signal: null }, agent.stderr);
});
