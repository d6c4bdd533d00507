// The desktop app hosting natively on a GNOME Wayland desktop, end to end: run inside
// wayland_session.sh (private bus, PipeWire, WirePlumber, headless Mutter with two virtual
// monitors side by side), the real `veltrun` app captures and injects through Mutter's ScreenCast
// and RemoteDesktop interfaces (VELTRUN_DISPLAY_BACKEND=mutter); its own window lives on a
// private Xvfb, as it would under XWayland. Its web view is switched to the native host path
// through its DevTools endpoint; the viewer is our web UI in headless Chromium; both meet through
// the real signaling server. On each monitor a GTK 4 Wayland client (wayland_pattern_client)
// draws a colour pattern and writes down the input it receives. The web host path on the same
// desktop: the web view's own capture goes through the desktop portal (fake_portal.py on the
// session's bus, its pictures from the same Mutter).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  WAIT, closeDevices, launchBrowser, openDevice, startServer, stopProcess, useNativeHost,
} from '../e2e/session/harness.mjs';
import { Output, launchApp, startXvfb } from '../e2e/support/app.mjs';
import { askAndAccept, failureGuard, pictureAt, waitForQuadrants } from '../e2e/support/viewer.mjs';

const appBin = process.env.VELTRUN_APP_BIN;
const clientBin = process.env.VELTRUN_PATTERN_CLIENT;
const fakePortal = process.env.VELTRUN_FAKE_PORTAL;
if (!appBin || !clientBin || !fakePortal) throw new Error('set VELTRUN_APP_BIN, VELTRUN_PATTERN_CLIENT and VELTRUN_FAKE_PORTAL');
if (!process.env.WAYLAND_DISPLAY || !process.env.DBUS_SESSION_BUS_ADDRESS) {
  throw new Error('run inside tests/wayland/wayland_session.sh');
}

// The virtual monitors the session was started with (the ctest registration), side by side from
// the left, and the colours each one's client shows: red, green / blue, white, and the reverse.
const MONITORS = [
  { connector: 'Meta-0', width: 1280, height: 720, left: 0, reversed: false },
  { connector: 'Meta-1', width: 1024, height: 768, left: 1280, reversed: true },
];
const COLOURS = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]];
const quadrants = (m) => (m.reversed ? [...COLOURS].reverse() : COLOURS);

// ------------------------------------------------------------------------- Wayland clients

/** A pattern client covering `monitor`, once it has drawn at the monitor's size. */
async function startClient(monitor) {
  const args = monitor.reversed ? ['--reversed', monitor.connector] : [monitor.connector];
  const proc = spawn(clientBin, args, {
    env: { ...process.env, GDK_BACKEND: 'wayland', NO_AT_BRIDGE: '1', GTK_A11Y: 'none' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = new Output(proc.stdout);
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  await out.wait(new RegExp(`^ready ${monitor.width} ${monitor.height}$`, 'm')).catch((e) => {
    throw new Error(`${monitor.connector}'s client: ${e.message}: ${out.text} ${err}`);
  });
  return { proc, out, monitor };
}

/** The client's lines written after `from`, pointer motion left out. */
const linesAfter = (client, from) => client.out.text.slice(from).split('\n')
  .filter((l) => l && !l.startsWith('motion '));

/** The last pointer position the client saw after `from`, or null. */
function lastMotion(client, from) {
  const all = [...client.out.text.slice(from).matchAll(/^motion (-?\d+) (-?\d+)$/gm)];
  return all.length ? all.at(-1).slice(1).map(Number) : null;
}

/** The desktop portal, on the session's bus; resolves with the file it records its sessions in. */
async function startPortal(dir) {
  const record = join(dir, 'portal-record.jsonl');
  const proc = spawn('/usr/bin/python3', [fakePortal, record, join(dir, 'portal-mode')],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = new Output(proc.stdout, proc.stderr);
  await out.wait(/^ready$/m).catch((e) => {
    throw new Error(`the fake portal: ${e.message}: ${out.text}`);
  });
  return { proc, out, starts: () => readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((e) => e.event === 'start') };
}

// -------------------------------------------------------------------------------- the app

let home;
let xvfb;
let app;
let server;
let browser;
let clients; // one per monitor, in MONITORS order
let portal;
const pageErrors = [];
const consoleLines = [];

/**
 * As on a GNOME desktop: the session's bus, runtime folder (PipeWire's socket), WAYLAND_DISPLAY
 * and XDG_SESSION_TYPE=wayland, and a DISPLAY for X clients (Xvfb standing in for XWayland), on
 * which the shell keeps its web view.
 */
function appEnv() {
  return {
    ...process.env,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    VELTRUN_DISPLAY_BACKEND: 'mutter',
    VELTRUN_LOG: process.env.E2E_APP_LOG || 'debug',
  };
}

const viewerDevice = () => openDevice(browser, server, { errors: pageErrors, consoleLines });

/** The viewer asks for the app's screen, the app's user accepts; resolves once connected. */
async function connect(viewer) {
  const from = app.out.text.length;
  await askAndAccept(app, viewer);
  await app.out.wait(/\[webrtc\] connection state: Connected/, { from });
  await viewer.page.getByTestId('dc-state').filter({ hasText: 'DC: open' }).waitFor({ timeout: WAIT });
  await app.out.wait(/\[webrtc\] data channel open: input-keys/, { from });
}

/** Waits until the viewer's video shows `monitor`'s four colours at the monitor's size. */
const waitForPattern = (viewer, monitor) => waitForQuadrants(viewer, quadrants(monitor), {
  size: { width: monitor.width, height: monitor.height }, what: `${monitor.connector}'s pattern`,
});

const near = (pos, want) => pos && Math.abs(pos[0] - want[0]) <= 4 && Math.abs(pos[1] - want[1]) <= 4;

/**
 * Moves the viewer's pointer to (fx, fy) of the picture until `client` sees it there (in its
 * window's pixels), and returns that position. Mutter drops pointer events for a moment after a
 * remote-desktop session starts, so the first moves may reach nobody; a user's pointer keeps
 * moving, and so does this.
 */
async function pointAt(viewer, client, fx, fy) {
  const want = [Math.round(fx * client.monitor.width), Math.round(fy * client.monitor.height)];
  const aside = await pictureAt(viewer, fx / 2, fy / 2);
  const at = await pictureAt(viewer, fx, fy);
  const deadline = Date.now() + WAIT;
  for (;;) {
    const from = client.out.text.length;
    await viewer.page.mouse.move(aside.x, aside.y);
    await viewer.page.mouse.move(at.x, at.y, { steps: 3 });
    const seen = await client.out.wait(/^motion .*\n/m, { from, timeout: 1_000 }).then(() => lastMotion(client, from),
      () => null);
    // The last of the moves is the one that counts; the client may still be taking the rest.
    if (seen && !near(seen, want)) await client.out.wait(new RegExp(`^motion ${want[0]} ${want[1]}$`, 'm'),
      { from, timeout: 1_000 }).catch(() => {});
    const last = lastMotion(client, from);
    if (near(last, want)) return last;
    if (Date.now() > deadline) throw new Error(`the pointer never reached ${want} on ${client.monitor.connector}; last ${last}`);
  }
}

/** Waits until `client` has written `line` after `from`; returns its lines up to it. */
async function linesUntil(client, from, line) {
  await client.out.wait(new RegExp(`^${line}$`, 'm'), { from }).catch((e) => {
    throw new Error(`${client.monitor.connector}: ${e.message}; saw ${JSON.stringify(linesAfter(client, from))}`);
  });
  const lines = linesAfter(client, from);
  return lines.slice(0, lines.indexOf(line) + 1);
}

/**
 * Points at (fx, fy) of the picture on `client`'s monitor, clicks there and presses `key`: the
 * client gets both (the click gives it the keyboard), `other` gets nothing.
 */
async function clickAndType(viewer, client, other, fx, fy, key) {
  const otherFrom = other.out.text.length;
  await pointAt(viewer, client, fx, fy);
  const from = client.out.text.length;
  await viewer.page.mouse.down();
  await viewer.page.mouse.up();
  await viewer.page.getByTestId('media-area').focus();
  await viewer.page.keyboard.press(key);
  assert.deepEqual(await linesUntil(client, from, `key release ${key}`),
    ['button press 1', 'button release 1', `key press ${key}`, `key release ${key}`]);
  assert.deepEqual(linesAfter(other, otherFrom), [], `nothing reached ${other.monitor.connector}'s client`);
}

const cleanup = []; // undone in reverse order
const guard = failureGuard();
const guarded = guard.run;

before(async () => {
  // Right side first: the left one, mapped last, starts with the keyboard focus.
  clients = [];
  for (const m of [...MONITORS].reverse()) {
    const client = await startClient(m);
    cleanup.push(() => stopProcess(client.proc));
    clients.unshift(client);
  }
  xvfb = await startXvfb('1280x800x24');
  cleanup.push(() => stopProcess(xvfb.proc));
  server = await startServer();
  cleanup.push(() => stopProcess(server.proc));
  browser = await launchBrowser();
  cleanup.push(() => browser.close());

  home = mkdtempSync(join(tmpdir(), 'veltrun-mutter-e2e-'));
  cleanup.push(() => rmSync(home, { recursive: true, force: true }));
  for (const dir of ['config', 'data', 'cache']) mkdirSync(join(home, dir));
  portal = await startPortal(home);
  cleanup.push(() => stopProcess(portal.proc));
  app = await launchApp(appBin, appEnv());
  cleanup.push(async () => {
    await app.browser.close().catch(() => {});
    await stopProcess(app.proc);
  });
  if (process.env.E2E_CONSOLE) app.page.on('console', (m) => console.log('[app]', m.text()));
  app.page.on('console', (m) => consoleLines.push(`[app] ${m.text()}`));
  app.id = await useNativeHost(app.page, server);
  assert.match(app.id, /^\d{9}$/);
});

after(async () => {
  if (guard.failed && app) {
    console.error(`app log:\n${app.out.text}\npage consoles:\n${consoleLines.join('\n')}`);
    for (const c of clients ?? []) console.error(`${c.monitor.connector}'s client:\n${c.out.text}`);
    if (portal) console.error(`fake portal:\n${portal.out.text}`);
  }
  for (const step of cleanup.reverse()) await Promise.resolve().then(step).catch(() => {});
  assert.deepEqual(pageErrors, [], 'no uncaught page errors');
});

// ---------------------------------------------------------------------------------- tests

describe('native host session of the desktop app on GNOME (Mutter)', () => {
  let first; // the viewer of the first session, kept for the monitor switch and its end

  it('the viewer sees the first monitor at its size; pointer, buttons, wheel and keys reach its client', () => guarded(async () => {
    first = await viewerDevice();
    await connect(first);
    // Captured through Mutter: one remote-desktop session with a stream per monitor.
    assert.match(app.out.text, /\[capture\] remote-desktop session started with 2 monitor stream\(s\)/);
    const [left, right] = clients;
    await waitForPattern(first, left.monitor);
    // The monitor list the viewer got: one button each.
    await first.page.getByTestId('monitor-btn').nth(1).waitFor({ timeout: WAIT });
    assert.equal(await first.page.getByTestId('monitor-btn').count(), 2);

    const rightFrom = right.out.text.length;
    // (0.3, 0.7) of the picture is (384, 504) of the left monitor; the pattern's sample points
    // stay clear of the pointer drawn into the picture.
    await pointAt(first, left, 0.3, 0.7);
    const from = left.out.text.length;
    const v = first.page;
    await v.mouse.down({ button: 'right' });
    await v.mouse.up({ button: 'right' });
    await v.mouse.down();
    await v.mouse.up();
    await v.mouse.wheel(0, 120);
    await v.getByTestId('media-area').focus();
    await v.keyboard.press('a');
    await v.keyboard.press('Shift+KeyB');
    await v.keyboard.press('Enter');
    const lines = await linesUntil(left, from, 'key release Return');
    // Buttons and keys come in order on their reliable channel, the wheel on the lossy one: one
    // notch of the viewer's wheel is one notch on the host.
    assert.deepEqual(lines.filter((l) => !l.startsWith('scroll ')), [
      'button press 3', 'button release 3', 'button press 1', 'button release 1',
      'key press a', 'key release a', 'key press Shift_L', 'key press B', 'key release B', 'key release Shift_L',
      'key press Return', 'key release Return',
    ]);
    assert.deepEqual(lines.filter((l) => l.startsWith('scroll ')), ['scroll 0 1']);
    assert.ok(near(lastMotion(left, from) ?? [384, 504], [384, 504]), 'the pointer stayed where it was put');
    assert.deepEqual(linesAfter(right, rightFrom), [], 'nothing reached the other monitor\'s client');
  }));

  it('a monitor switch moves the picture and the pointer to the second monitor', () => guarded(async () => {
    const [left, right] = clients;
    const from = app.out.text.length;
    await first.page.getByTestId('monitor-btn').nth(1).click();
    await app.out.wait(/\[webrtc\] switching capture monitor 0 → 1/, { from });
    await waitForPattern(first, right.monitor);

    // (0.3, 0.8) of the picture is (307, 614) of the right monitor, 1280 pixels to the right.
    await clickAndType(first, right, left, 0.3, 0.8, 'c');
  }));

  it('after the viewer leaves, a new session gets the picture and input again', () => guarded(async () => {
    const [left, right] = clients;
    const from = app.out.text.length;
    await first.page.getByRole('button', { name: '종료', exact: true }).click();
    await first.page.waitForURL(/#\/$/, { timeout: WAIT });
    await app.out.wait(/\[webrtc\] session with peer \d+ closed/, { from });
    await closeDevices(first);

    const second = await viewerDevice();
    try {
      await connect(second);
      // The monitor chosen last is still the one shown.
      await waitForPattern(second, right.monitor);
      await clickAndType(second, right, left, 0.6, 0.4, 'd');
    } finally {
      await closeDevices(second);
    }
  }));
});

describe('web host session of the desktop app on the same desktop', () => {
  it('the web view captures through the desktop portal; the viewer sees the first monitor, its input reaches the client', () => guarded(async () => {
    const [left, right] = clients;
    await app.page.evaluate(() => localStorage.setItem('vtr.nativeHost', '0'));
    const viewer = await viewerDevice();
    try {
      await askAndAccept(app, viewer);
      // Asked once, for one monitor; no dialog of the browser's own stood in the way.
      const [start, ...more] = portal.starts();
      assert.deepEqual(more, []);
      assert.equal(start.multiple, false);
      await viewer.page.getByTestId('dc-state').filter({ hasText: 'DC: open' }).waitFor({ timeout: WAIT });
      // The app's own remote-desktop session still records this monitor, and Mutter sends a
      // stream that joins a still monitor nothing until it changes: the client repaints on the
      // click and the key, as a desktop changes under a user's input.
      await clickAndType(viewer, left, right, 0.6, 0.3, 'e');
      await waitForPattern(viewer, left.monitor);
    } finally {
      await closeDevices(viewer);
      await app.page.evaluate(() => localStorage.setItem('vtr.nativeHost', '1'));
    }
  }));
});
