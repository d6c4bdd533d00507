// The desktop app hosting through its native path, end to end: the real `veltrun` app under a
// private Xvfb with openbox (two RandR monitors side by side), its web view switched to the
// native host path through its DevTools endpoint, as a user would in the developer tools; the
// viewer is our web UI in headless Chromium; both meet through the real signaling server, and
// the relay case goes through a real coturn. What the viewer sees is checked against a colour
// pattern drawn on the host's display, what it sends against XInput2 events on that display.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import {
  existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import {
  WAIT, closeDevices, launchBrowser, online, openDevice, selectedPair, startCoturn, startServer, stopProcess,
  useNativeHost, waitForVideo,
} from '../session/harness.mjs';
import { launchApp, startXvfb } from '../support/app.mjs';
import { askAndAccept, failureGuard, pictureAt, waitForQuadrants } from '../support/viewer.mjs';

const appBin = process.env.VELTRUN_APP_BIN;
const helperBin = process.env.VELTRUN_DESKTOP_HELPER;
if (!appBin || !helperBin) throw new Error('set VELTRUN_APP_BIN and VELTRUN_DESKTOP_HELPER');
// Two 1280x720 monitors side by side on one 2560x720 screen.
const MONITORS = ['0,0,1280,720', '1280,0,1280,720'];
const MONITOR_WIDTH = 1280;
const MONITOR_HEIGHT = 720;

// ------------------------------------------------------------------------------ processes

let display;

/** The X helper: resolves with the process and a reader of its JSON lines. */
function helper(args) {
  const proc = spawn(helperBin, args, { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  const lines = [];
  const waiting = [];
  createInterface({ input: proc.stdout }).on('line', (l) => {
    const value = JSON.parse(l);
    const w = waiting.shift();
    if (w) w.resolve(value);
    else lines.push(value);
  });
  const ended = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  ended.then((code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`desktop_helper ${args[0]} exited (${code}): ${err}`));
  });
  return {
    proc,
    ended,
    next: (timeout = WAIT) => (lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve, reject) => {
      const w = { resolve, reject };
      waiting.push(w);
      setTimeout(() => reject(new Error(`desktop_helper ${args[0]}: no answer within ${timeout} ms: ${err}`)), timeout);
    })),
  };
}

async function helperRun(args) {
  const h = helper(args);
  const line = await h.next();
  assert.equal(await h.ended, 0, `desktop_helper ${args.join(' ')}`);
  return line;
}

/** Starts watching the host's input; `done` resolves with what arrived up to the event `last`. */
async function observeInput(last) {
  const h = helper(['observe', last, String(WAIT)]);
  assert.deepEqual(await h.next(), { ready: true });
  return { done: h.next(WAIT + 5_000) };
}

/** The host display's CLIPBOARD text, read by another X client. */
async function hostClipboard() {
  return (await helperRun(['clipboard-get'])).text;
}

/** Another X client copies `text` on the host display; resolves with a stop function. */
async function copyOnHost(text) {
  const h = helper(['clipboard-set']);
  h.proc.stdin.write(`${text}\n`);
  assert.deepEqual(await h.next(), { ready: true });
  return async () => {
    h.proc.stdin.end();
    await h.ended;
  };
}

// --------------------------------------------------------------------------------- the app

let home;
let app; // { proc, out, browser, page, id, port }

function appEnv() {
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_RUNTIME_DIR: join(home, 'run'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    DBUS_SESSION_BUS_ADDRESS: '',
    VELTRUN_LOG: process.env.E2E_APP_LOG || 'debug', // small; shows the signaling order when a test fails
  };
  delete env.WAYLAND_DISPLAY;
  return env;
}

async function startApp(server) {
  const { proc, out, browser, page, port } = await launchApp(appBin, appEnv());
  if (process.env.E2E_CONSOLE) page.on('console', (m) => console.log('[app]', m.text()));
  page.on('console', (m) => consoleLines.push(`[app] ${m.text()}`));

  const id = await useNativeHost(page, server);
  assert.match(id, /^\d{9}$/);
  return { proc, out, browser, page, id, port };
}

/** The app's threads by name, from /proc. */
function appThreads() {
  const dir = `/proc/${app.proc.pid}/task`;
  const names = [];
  for (const task of readdirSync(dir)) {
    try {
      names.push(readFileSync(join(dir, task, 'comm'), 'utf8').trim());
    } catch {
      // the thread ended while we listed them
    }
  }
  return names;
}

/** The app's threads counted by kind: names with their numbers folded ("appsrc1:src" → "appsrcN:src"). */
function threadKinds() {
  const kinds = {};
  for (const name of appThreads()) {
    const kind = name.replace(/\d+/g, 'N');
    kinds[kind] = (kinds[kind] ?? 0) + 1;
  }
  return kinds;
}

// The WebRTC stack's own threads: the ICE agent's loop, and the peer connection's operation loop
// together with the UPnP thread that the ICE library starts from it (and that takes its name).
const STACK_KINDS = ['webrtc:ice', 'webrtc:pc'];

/**
 * The kinds of thread that are more numerous now than in `before`. GLib's shared worker pool
 * ("pool-…") keeps idle threads for 15 s and is left out.
 */
function grownKinds(before, now, { only = null, except = [] } = {}) {
  return Object.keys(now).filter((k) => !k.startsWith('pool-') && (only ? only.includes(k) : !except.includes(k)) &&
    now[k] > (before[k] ?? 0));
}

const describeKinds = (kinds) => Object.entries(kinds).sort().map(([k, n]) => `${k}×${n}`).join(' ');

/** Polls a condition that no event announces (the process's thread list) until it holds. */
async function until(condition, what, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(100);
  }
}

// ------------------------------------------------------------------------------ the viewer

let browser;
let server;
let serverArgs; // [args, options] of the running server, for a restart on its port
let turn;
let paint;
let pattern; // per monitor: { rect, quadrants: [[r,g,b] x4] }
const pageErrors = [];
const consoleLines = []; // the app page's and the viewers' console, printed when a test fails

const viewerDevice = (opts = {}) => openDevice(browser, server, { errors: pageErrors, consoleLines, ...opts });

/** As askAndAccept, with the native session's connection seen in the app's log. */
async function connect(viewer) {
  const from = app.out.text.length;
  await askAndAccept(app, viewer);
  await app.out.wait(/\[webrtc\] connection state: Connected/, { from });
}

/** Waits until the viewer's video shows monitor `index`'s four colours; returns the frame size. */
const waitForPattern = (viewer, index) =>
  waitForQuadrants(viewer, pattern[index].quadrants, { what: `monitor ${index}'s pattern` });

/**
 * Makes the viewer page deaf to the end of its session: its peer connections and channels stay
 * open whatever the page does, as a modified or stuck viewer's would.
 */
async function keepConnectionOpen(viewer) {
  await viewer.page.evaluate(() => {
    for (const pc of window.__pcs) pc.close = () => {};
    RTCDataChannel.prototype.close = function () {};
  });
}

/**
 * Waits until the viewer's newest connection has received no video frame for a second, and
 * returns when (epoch ms) the last frame arrived.
 */
async function videoStoppedAt(viewer) {
  const handle = await viewer.page.waitForFunction(async () => {
    const pc = window.__pcs.at(-1);
    const inbound = [...(await pc.getStats()).values()].find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
    const frames = inbound?.framesReceived ?? 0;
    const now = performance.timeOrigin + performance.now();
    const seen = window.__frameWatch;
    if (!seen || seen.frames !== frames) {
      window.__frameWatch = { frames, at: now };
      return false;
    }
    return now - seen.at > 1000 && seen.at;
  }, null, { timeout: WAIT, polling: 100 });
  return handle.jsonValue();
}

/** The JSON key events the viewer sent on its key channel for one press of `key`, to send again later. */
async function recordKeyPress(viewer, key) {
  const before = await viewer.page.evaluate(() => window.__dcSent.length);
  await viewer.page.getByTestId('media-area').focus();
  await viewer.page.keyboard.press(key);
  await viewer.page.waitForFunction((n) => window.__dcSent.slice(n).filter((m) => m.label === 'input-keys' &&
    typeof m.data === 'string' && m.data.includes('keyup')).length >= 1, before);
  return viewer.page.evaluate((n) => window.__dcSent.slice(n)
    .filter((m) => m.label === 'input-keys' && typeof m.data === 'string' && /key(down|up)/.test(m.data)).map((m) => m.data), before);
}

/**
 * Ends the viewer's session with `end`, then checks what must hold after every end: the host's
 * native session closes, the viewer's picture stops within 3 s, and input the viewer sends on
 * its still-open connection reaches nothing. Then the same viewer asks again, which the host's
 * user must accept again (the dialog appears), and a key of the new session does arrive.
 */
async function endAndCheck(viewer, end) {
  await keepConnectionOpen(viewer);
  const keys = await recordKeyPress(viewer, 'x');
  const from = app.out.text.length;
  const endedAt = Date.now();
  await end();
  await app.out.wait(/\[webrtc\] session with peer \d+ closed/, { from });
  await app.page.getByTestId('host-session-banner').waitFor({ state: 'detached', timeout: WAIT });
  const lastFrame = await videoStoppedAt(viewer);
  assert.ok(lastFrame - endedAt < 3000, `video went on for ${lastFrame - endedAt} ms after the end`);

  const input = await observeInput('key b up');
  const stale = await viewer.page.evaluate((sent) => {
    const ch = window.__channels.filter((c) => c.label === 'input-keys').at(-1);
    for (const data of sent) ch.send(data);
    return ch.readyState;
  }, keys);
  assert.equal(stale, 'open', 'the viewer kept its connection open');
  await viewer.page.waitForURL(/#\/$/, { timeout: WAIT });
  await connect(viewer);
  await viewer.page.getByTestId('dc-state').filter({ hasText: 'DC: open' }).waitFor({ timeout: WAIT });
  await viewer.page.getByTestId('media-area').focus();
  await viewer.page.keyboard.press('b');
  const seen = await input.done;
  assert.deepEqual(seen.events.filter((e) => e.startsWith('key ')), ['key b down', 'key b up']);
}

/** Collapses runs of pointer motion into one "move" so the order of the rest can be compared. */
const withoutMotionRuns = (events) => events.map((e) => (e.startsWith('move ') ? 'move' : e))
  .filter((e, i, a) => e !== 'move' || a[i - 1] !== 'move');

const cleanup = []; // undone in reverse order
const guard = failureGuard();
const guarded = guard.run;

before(async () => {
  const xvfb = await startXvfb('2560x720x24');
  cleanup.push(() => stopProcess(xvfb.proc));
  display = xvfb.display;
  const monitors = await helperRun(['monitors', ...MONITORS]);
  assert.deepEqual(monitors.monitors, MONITORS.map((m) => m.split(',').map(Number)));
  const wm = spawn(process.env.VELTRUN_OPENBOX || 'openbox', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  cleanup.push(() => stopProcess(wm));
  await helperRun(['wait-wm']);

  const secret = randomBytes(16).toString('hex');
  turn = await startCoturn(secret);
  cleanup.push(() => turn.stop());
  serverArgs = [['--turn-urls', turn.url], { VELTRUN_SERVER_TURN_SECRET: secret }];
  server = await startServer(...serverArgs);
  cleanup.push(() => stopProcess(server.proc));
  browser = await launchBrowser();
  cleanup.push(() => browser.close());

  home = mkdtempSync(join(tmpdir(), 'veltrun-native-e2e-'));
  mkdirSync(join(home, 'run'), { mode: 0o700 });
  cleanup.push(() => rmSync(home, { recursive: true, force: true }));
  app = await startApp(server);
  cleanup.push(async () => {
    await app.browser.close().catch(() => {});
    await stopProcess(app.proc);
  });

  // The pattern covers both monitors (and the app's window) from here on.
  paint = helper(['paint']);
  const painted = await paint.next();
  assert.equal(painted.ready, true);
  pattern = painted.monitors;
  cleanup.push(async () => {
    paint.proc.stdin.end();
    await paint.ended;
  });
});

after(async () => {
  if (guard.failed && app) console.error(`app log:\n${app.out.text}\npage consoles:\n${consoleLines.join('\n')}`);
  for (const step of cleanup.reverse()) await Promise.resolve().then(step).catch(() => {});
  assert.deepEqual(pageErrors, [], 'no uncaught page errors');
});

// ---------------------------------------------------------------------------------- tests

describe('native host session of the desktop app', () => {
  let first; // the viewer of the first session, kept for the monitor switch and the replacement
  let sessionThreads;

  it('the viewer sees the host display; its pointer, clicks, wheel and keys land on it', () => guarded(async () => {
    first = await viewerDevice();
    await connect(first);
    assert.match(app.out.text, /\[webrtc\] data channel: label=input/);
    const size = await waitForPattern(first, 0);
    assert.deepEqual(size, { width: MONITOR_WIDTH, height: MONITOR_HEIGHT });
    await first.page.getByTestId('dc-state').filter({ hasText: 'DC: open' }).waitFor({ timeout: WAIT });
    await app.out.wait(/\[webrtc\] data channel open: input/);

    const input = await observeInput('key Num_Lock up');
    const v = first.page;
    const from = await pictureAt(first, 0.1, 0.1);
    const to = await pictureAt(first, 0.25, 0.75);
    await v.mouse.move(from.x, from.y);
    await v.mouse.move(to.x, to.y, { steps: 4 });
    await v.mouse.down({ button: 'right' });
    await v.mouse.up({ button: 'right' });
    await v.mouse.down();
    await v.mouse.up();
    await v.mouse.wheel(0, 120);
    await v.getByTestId('media-area').focus();
    await v.keyboard.press('a');
    await v.keyboard.press('Enter');
    await v.keyboard.press('Insert');
    await v.keyboard.press('NumLock');
    const seen = await input.done;
    // Keys and buttons come in order on their reliable channel; the wheel on the lossy one. One
    // notch of the viewer's wheel is one notch on the host.
    const events = withoutMotionRuns(seen.events).filter((e) => e !== 'move');
    assert.deepEqual(events.filter((e) => !e.startsWith('button 5')), [
      'button 3 down', 'button 3 up', 'button 1 down', 'button 1 up',
      'key a down', 'key a up', 'key Return down', 'key Return up',
      'key Insert down', 'key Insert up', 'key Num_Lock down', 'key Num_Lock up',
    ]);
    assert.deepEqual(events.filter((e) => e.startsWith('button 5')), ['button 5 down', 'button 5 up']);
    await app.out.wait(/\[webrtc\] data channel open: input-keys/);
    assert.equal(withoutMotionRuns(seen.events)[0], 'move', 'the pointer moved before the first click');
    // (0.25, 0.75) of the picture is (320, 540) of the first monitor.
    const [x, y] = seen.pointer;
    assert.ok(Math.abs(x - 320) <= 4 && Math.abs(y - 540) <= 4, `pointer at ${x},${y}`);
    assert.equal(seen.buttons, 0, 'no button left pressed');
    sessionThreads = threadKinds();
    assert.equal(sessionThreads['capture-engine'], 1, describeKinds(sessionThreads));
  }));

  it('a monitor switch from the viewer moves the picture and the pointer to the second monitor', () => guarded(async () => {
    const from = app.out.text.length;
    // The host sent its monitor list when the channel opened: the viewer shows one button each.
    const buttons = first.page.getByTestId('monitor-btn');
    await buttons.nth(1).waitFor({ timeout: WAIT });
    assert.equal(await buttons.count(), 2);
    await buttons.nth(1).click();
    await app.out.wait(/\[webrtc\] switching capture monitor 0 → 1/, { from });
    await waitForPattern(first, 1);

    const input = await observeInput('button 1 up');
    const at = await pictureAt(first, 0.3, 0.8);
    await first.page.mouse.move(at.x, at.y, { steps: 2 });
    await first.page.mouse.down();
    await first.page.mouse.up();
    const seen = await input.done;
    const sent = await first.page.evaluate(() => window.__dcSent.slice(-6));
    assert.deepEqual(seen.events.filter((e) => !e.startsWith('move ')), ['button 1 down', 'button 1 up'],
      `${JSON.stringify(seen)} ${JSON.stringify(sent)}`);
    // (0.3, 0.8) of the picture is (384, 576) of the second monitor, 1280 pixels to the right.
    const [x, y] = seen.pointer;
    assert.ok(Math.abs(x - (1280 + 384)) <= 4 && Math.abs(y - 576) <= 4, `pointer at ${x},${y}`);
  }));

  it('a session that replaces the previous one stops the old one\'s threads', () => guarded(async () => {
    // The first viewer leaves; a second one connects and its session takes the slot.
    // Its session ends with it (not only when the next one takes the slot).
    const from = app.out.text.length;
    await first.page.getByRole('button', { name: '종료', exact: true }).click();
    await first.page.waitForURL(/#\/$/, { timeout: WAIT });
    await app.out.wait(/\[webrtc\] session with peer \d+ closed/, { from });
    await closeDevices(first);
    const second = await viewerDevice();
    await connect(second);
    await waitForPattern(second, 1);
    // As many threads of each kind as with the first session alone, one of them capturing: the
    // replaced session's capture thread, pump, drain and streaming threads have ended.
    await until(() => threadKinds()['capture-engine'] === 1 &&
      grownKinds(sessionThreads, threadKinds(), { except: STACK_KINDS }).length === 0, 'the old session\'s threads to end')
      .catch((e) => {
        throw new Error(`${e.message}; with one session: ${describeKinds(sessionThreads)}; now: ${describeKinds(threadKinds())}`);
      });
    await closeDevices(second);
  }));

  it('a replaced session leaves none of the WebRTC stack\'s threads behind', () => guarded(async () => {
    const now = await until(() => {
      const kinds = threadKinds();
      return grownKinds(sessionThreads, kinds, { only: STACK_KINDS }).length === 0 && kinds;
    }, 'the old session\'s ICE and peer-connection threads to end', 5_000).catch((e) => {
      throw new Error(`${e.message}; with one session: ${describeKinds(sessionThreads)}; now: ${describeKinds(threadKinds())}`);
    });
    assert.ok(now);
  }));

  it('the host\'s 연결 끊기 ends the session everywhere at once', () => guarded(async () => {
    const viewer = await viewerDevice();
    await connect(viewer);
    assert.match(await app.page.getByTestId('host-session-banner').textContent(), /연결 끊기/);
    await endAndCheck(viewer, () => app.page.getByTestId('host-end').click());
    // The session asked for again is ended by the overlay's button path and by the shortcut,
    // which the viewer itself presses here: injected keys reach the desktop-wide grab.
    await endAndCheck(viewer, () => app.page.evaluate(() => window.__VELTRUN__.invoke('overlay_stop_session')));
    await endAndCheck(viewer, async () => {
      await viewer.page.getByTestId('media-area').focus();
      await viewer.page.keyboard.press('Control+Alt+Shift+KeyQ');
    });
    await closeDevices(viewer);
  }));

  it('a viewer whose connection vanishes: the native session closes itself and the app ends it', () => guarded(async () => {
    const viewer = await viewerDevice();
    await connect(viewer);
    const from = app.out.text.length;
    // The viewer's connection goes away behind its page's back; its signaling stays.
    await viewer.page.evaluate(() => window.__pcs.at(-1).close());
    await app.out.wait(/\[webrtc\] session with peer \d+ closed/, { from, timeout: 90_000 });
    await app.page.getByTestId('host-session-banner').waitFor({ state: 'detached', timeout: WAIT });
    await viewer.page.waitForURL(/#\/$/, { timeout: WAIT });
    await closeDevices(viewer);
  }));

  it('the app\'s pages run no injected inline script; the policy reports it', () => guarded(async () => {
    const violation = await app.page.evaluate(() => new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation',
        (e) => resolve({ directive: e.effectiveDirective, sample: e.sample }), { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.head.append(s);
    }));
    assert.equal(violation.directive, 'script-src-elem');
    assert.equal(await app.page.evaluate(() => window.__inlineRan ?? false), false);
  }));

  it('relay only: the viewer reaches the native host through coturn', () => guarded(async () => {
    await app.page.evaluate(() => window.__VELTRUN__.invoke('switch_monitor', { target: 0 }));
    const viewer = await viewerDevice({ forceRelay: true });
    await connect(viewer);
    await waitForPattern(viewer, 0);
    const pair = await selectedPair(viewer.page);
    assert.deepEqual(pair, { local: 'relay', turn: [turn.url] });
    // Input takes the same way back.
    const input = await observeInput('key b up');
    await viewer.page.getByTestId('media-area').focus();
    await viewer.page.keyboard.press('b');
    const seen = await input.done;
    assert.deepEqual(seen.events.filter((e) => e.startsWith('key ')), ['key b down', 'key b up']);
    await closeDevices(viewer);
  }));

  it('native host: clipboard text both ways and a file from the viewer, on the reliable clipboard-files channel', () => guarded(async () => {
    const viewer = await viewerDevice();
    let stopCopy = null;
    try {
      const from = app.out.text.length;
      await connect(viewer);
      await viewer.page.getByTestId('dc-state').filter({ hasText: 'DC: open' }).waitFor({ timeout: WAIT });
      await app.out.wait(/\[webrtc\] data channel open: clipboard-files/, { from });

      // Viewer to host: the text lands on the host display's clipboard.
      await viewer.page.evaluate(() => navigator.clipboard.writeText('뷰어 → 호스트 native'));
      const deadline = Date.now() + WAIT;
      let seen = '';
      while ((seen = await hostClipboard()) !== '뷰어 → 호스트 native') {
        if (Date.now() > deadline) throw new Error(`host clipboard holds ${JSON.stringify(seen)}`);
        await delay(300);
      }
      const sentOn = await viewer.page.evaluate(() => window.__dcSent
        .filter((m) => typeof m.data === 'string' && m.data.includes('"clipboard-text"')).map((m) => m.label));
      assert.deepEqual([...new Set(sentOn)], ['clipboard-files']);

      // Host to viewer: another program copies on the host; the viewer's clipboard gets it.
      stopCopy = await copyOnHost('host → viewer native');
      await viewer.page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'host → viewer native',
        null, { timeout: WAIT, polling: 200 });

      // A file of several chunks, accepted by the host's user, kept byte for byte in Downloads.
      const body = randomBytes(150_000);
      await viewer.page.getByRole('button', { name: '파일' }).click();
      await viewer.page.getByTestId('file-picker').setInputFiles([
        { name: 'native-drop.bin', mimeType: 'application/octet-stream', buffer: body },
      ]);
      await app.page.getByTestId('file-offer').filter({ hasText: 'native-drop.bin' }).waitFor({ timeout: WAIT });
      await app.page.getByTestId('file-offer-accept').click();
      await viewer.page.getByTestId('file-row').filter({ hasText: 'native-drop.bin' })
        .filter({ has: viewer.page.locator('svg') }).waitFor({ timeout: WAIT });
      const kept = join(home, 'Downloads', 'native-drop.bin');
      assert.ok(existsSync(kept), `${kept} exists`);
      const digest = (b) => createHash('sha256').update(b).digest('hex');
      assert.equal(digest(readFileSync(kept)), digest(body));
      // Received by the app itself: nothing half-written is left beside it.
      assert.deepEqual(readdirSync(join(home, 'Downloads')).filter((n) => n.endsWith('.part')), []);
      const labels = await viewer.page.evaluate(() => window.__channels.map((c) => c.label));
      assert.ok(!labels.includes('file-transfer'), `no per-file channel: ${labels}`);
      // The app said it takes binary frames: the file went as its start and three frames, no
      // Base64 texts.
      const sent = await viewer.page.evaluate(() => window.__dcSent.filter((m) => m.label === 'clipboard-files'));
      const start = JSON.parse(sent.find((m) => typeof m.data === 'string' && m.data.includes('"file-start"')).data);
      assert.equal(start.chunkBytes, 65_536);
      assert.deepEqual(sent.filter((m) => typeof m.data !== 'string').map((m) => m.data.size), [65_536, 65_536, 18_928]);
      assert.ok(!sent.some((m) => typeof m.data === 'string' && m.data.includes('"file-chunk"')), 'no file-chunk texts');
    } finally {
      await stopCopy?.();
      await closeDevices(viewer);
    }
  }));

  // An unattended session of the native host: the viewer proves the password on the native
  // session's clipboard-files channel before any picture goes out. Whoever knows only the value the
  // server hears (the server itself, say) gets past the server's check, not past the host's.
  it('native host, unattended: a picture only after the password proof; the server\'s own value is refused', () => guarded(async () => {
    const toast = (page, title, message) => page.locator('[role=status]').filter({ hasText: title })
      .filter({ hasText: message }).first().waitFor({ timeout: WAIT });
    // A fresh page: whatever an earlier test left on screen (a dialog, a banner) is gone.
    await app.page.reload();
    await online(app.page);
    await app.page.evaluate(() => {
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (d) {
        const m = typeof d === 'string' && d.includes('"type":"register"') ? JSON.parse(d) : null;
        if (m?.password) {
          window.__registered = null;
          this.addEventListener('message', (e) => {
            if (String(e.data).includes('"register_ok"')) window.__registered ??= m.password;
          });
        }
        return send.call(this, d);
      };
    });
    const setUnattended = async (on) => {
      await app.page.evaluate(() => (location.hash = '#/settings'));
      await app.page.getByTestId('tab-security').click();
      await app.page.getByTestId('unattended').click();
      if (on) await app.page.getByTestId('unattended-password').fill('native-pass-1');
      await app.page.evaluate(() => (location.hash = '#/'));
    };
    await setUnattended(true);
    const serverValue = await (await app.page.waitForFunction(() => window.__registered, null, { timeout: WAIT })).jsonValue();
    try {
      const viewer = await viewerDevice();
      const from = app.out.text.length;
      await viewer.page.getByTestId('remote-id').fill(app.id);
      await viewer.page.getByTestId('remote-password').fill('native-pass-1');
      await viewer.page.getByTestId('connect-button').click();
      await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
      await waitForVideo(viewer.page);
      await app.out.wait(new RegExp(`\\[webrtc\\] rights of peer ${viewer.id}: view=true control=true`), { from });
      const ended = app.out.text.length;
      await app.page.getByTestId('host-end').click();
      await app.out.wait(/\[webrtc\] session with peer \d+ closed/, { from: ended });
      await app.page.getByTestId('host-session-banner').waitFor({ state: 'detached', timeout: WAIT });
      await closeDevices(viewer);

      const stranger = await viewerDevice();
      await stranger.page.evaluate((value) => {
        const send = WebSocket.prototype.send;
        WebSocket.prototype.send = function (d) {
          const m = typeof d === 'string' && d.includes('"type":"connect_request"') ? JSON.parse(d) : null;
          return send.call(this, m ? JSON.stringify({ ...m, password: value }) : d);
        };
      }, serverValue);
      const tried = app.out.text.length;
      await stranger.page.getByTestId('remote-id').fill(app.id);
      await stranger.page.getByTestId('connect-button').click();
      await toast(app.page, '무인 접속 거부', '비밀번호 확인에 실패해 세션을 종료했습니다');
      await toast(stranger.page, '연결 끊김', '비밀번호 확인에 실패해 세션을 종료했습니다');
      await app.out.wait(new RegExp(`session with peer ${stranger.id} closed; dropped without rights: \\d+ pictures`), { from: tried });
      assert.doesNotMatch(app.out.text.slice(tried), new RegExp(`rights of peer ${stranger.id}: view=true`));
      await closeDevices(stranger);
    } finally {
      await setUnattended(false);
    }
  }));

  it('web host path: picture and input stay on the monitor the capture shows', () => guarded(async () => {
    // The web view's capture shows the first monitor (the browser picks it without a picker), so
    // the viewer is offered no switch, and a forged one moves neither the picture nor the input.
    await app.page.evaluate(() => localStorage.setItem('vtr.nativeHost', '0'));
    const viewer = await viewerDevice();
    try {
      await askAndAccept(app, viewer);
      const size = await waitForPattern(viewer, 0);
      assert.equal(size.width * MONITOR_HEIGHT, size.height * MONITOR_WIDTH, `one monitor's shape: ${JSON.stringify(size)}`);
      await viewer.page.getByTestId('dc-state').filter({ hasText: 'DC: open' }).waitFor({ timeout: WAIT });
      assert.equal(await viewer.page.getByTestId('monitor-btn').count(), 0);

      // On the reliable key channel, which the host reads like its input channel: nothing lost.
      await viewer.page.evaluate(() => window.__channels.filter((c) => c.label === 'input-keys').at(-1)
        .send(JSON.stringify({ type: 'switch-monitor', monitorIndex: 1 })));
      await until(() => consoleLines.some((l) => l.includes('[RTC] monitor switch refused')), 'the refusal');
      await waitForPattern(viewer, 0);
      const input = await observeInput('button 1 up');
      const at = await pictureAt(viewer, 0.3, 0.8);
      await viewer.page.mouse.move(at.x, at.y, { steps: 2 });
      await viewer.page.mouse.down();
      await viewer.page.mouse.up();
      const [x, y] = (await input.done).pointer;
      assert.ok(Math.abs(x - 384) <= 4 && Math.abs(y - 576) <= 4, `pointer at ${x},${y}`);
    } finally {
      await closeDevices(viewer);
      await app.page.evaluate(() => localStorage.setItem('vtr.nativeHost', '1'));
    }
  }));
  // The server goes away mid-session (killed here, then back on its port): both sides end the
  // session they show, and nothing of it goes on peer to peer behind their screens. The viewer
  // keeps its connection open, as one that does not cooperate would.
  for (const path of ['native', 'web']) {
    it(`${path} host path: a signaling drop ends the session; no picture or input goes on behind it`, () => guarded(async () => {
      await app.page.evaluate((native) => localStorage.setItem('vtr.nativeHost', native ? '1' : '0'), path === 'native');
      const viewer = await viewerDevice();
      try {
        await askAndAccept(app, viewer);
        await viewer.page.getByTestId('dc-state').filter({ hasText: 'DC: open' }).waitFor({ timeout: WAIT });
        await keepConnectionOpen(viewer);
        const keys = await recordKeyPress(viewer, 'x');

        const from = app.out.text.length;
        const consoleFrom = consoleLines.length;
        const droppedAt = Date.now();
        const gone = new Promise((resolve) => server.proc.once('exit', resolve));
        server.proc.kill('SIGKILL');
        await gone;
        if (path === 'native') await app.out.wait(/\[webrtc\] session with peer \d+ closed/, { from });
        await app.page.getByTestId('host-session-banner').waitFor({ state: 'detached', timeout: WAIT });
        const lastFrame = await videoStoppedAt(viewer);
        assert.ok(lastFrame - droppedAt < 3000, `video went on for ${lastFrame - droppedAt} ms after the drop`);

        // Keys sent on the viewer's still-open channel reach nothing; the observer ends at the
        // next session's key.
        const input = await observeInput('key b up');
        await viewer.page.evaluate((sent) => {
          const ch = window.__channels.filter((c) => c.label === 'input-keys').at(-1);
          if (ch?.readyState === 'open') for (const data of sent) ch.send(data);
        }, keys);

        await viewer.page.waitForURL(/#\/$/, { timeout: WAIT });
        server = await startServer([...serverArgs[0], '--port', String(server.port)], serverArgs[1]);
        await online(app.page);
        await online(viewer.page);
        // Back on the server, neither side starts anything by itself.
        await delay(3000);
        assert.equal(await app.page.getByTestId('host-session-banner').count(), 0);
        assert.doesNotMatch(app.out.text.slice(from), /\[webrtc\] connection state: Connected/);
        const hostLines = consoleLines.slice(consoleFrom).filter((l) => l.startsWith('[app]'));
        assert.ok(!hostLines.some((l) => /connectionState: connected|offering again/.test(l)), hostLines.join('\n'));

        // The viewer asks again; it was accepted minutes ago, so it gets in at once, and its
        // new session carries input.
        await viewer.page.getByTestId('remote-id').fill(app.id);
        await viewer.page.getByTestId('connect-button').click();
        await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
        await viewer.page.getByTestId('dc-state').filter({ hasText: 'DC: open' }).waitFor({ timeout: WAIT });
        await viewer.page.getByTestId('media-area').focus();
        await viewer.page.keyboard.press('b');
        const seen = await input.done;
        assert.deepEqual(seen.events.filter((e) => e.startsWith('key ')), ['key b down', 'key b up']);
      } finally {
        await closeDevices(viewer);
        await app.page.evaluate(() => localStorage.setItem('vtr.nativeHost', '1'));
      }
    }));
  }
});

// ------------------------------------------------------------------------- the system keyring

/** The processes below `root` (children, theirs...), from /proc. */
function descendants(root) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const [child, parent] of parents) if (parent === pid) (found.push(child), walk(child));
  };
  walk(root);
  return found;
}

/** Every file below `dir`. */
function filesBelow(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesBelow(join(dir, e.name)) : e.isFile() ? [join(dir, e.name)] : []);
}

describe('the desktop app keeps its secrets in the system keyring', () => {
  it('a copy of the app\'s folders reveals neither the signing key nor the unattended password: the keyring has them', () => guarded(async () => {
    const keyHome = mkdtempSync(join(tmpdir(), 'veltrun-keyring-e2e-'));
    mkdirSync(join(keyHome, 'run'), { mode: 0o700 });
    const env = {
      ...appEnv(),
      HOME: keyHome,
      XDG_RUNTIME_DIR: join(keyHome, 'run'),
      XDG_CONFIG_HOME: join(keyHome, 'config'),
      XDG_DATA_HOME: join(keyHome, 'data'),
      XDG_CACHE_HOME: join(keyHome, 'cache'),
    };
    const withKeyring = join(import.meta.dirname, '../../platform/with_keyring.sh');
    const keyed = await launchApp(withKeyring, env, ['--keep-home', appBin]);
    // The app itself, below the wrapper and its session bus: ended by its own SIGTERM handling.
    const stopApp = async () => {
      const gone = keyed.proc.exitCode !== null || keyed.proc.signalCode !== null;
      const ended = new Promise((resolve) => (gone ? resolve() : keyed.proc.once('exit', resolve)));
      for (const pid of descendants(keyed.proc.pid)) {
        try {
          if (readlinkSync(`/proc/${pid}/exe`) === appBin) process.kill(pid, 'SIGTERM');
        } catch {
          // gone meanwhile
        }
      }
      await ended;
    };
    try {
      const page = keyed.page;
      const secret = `zq-${randomBytes(6).toString('hex')}`;
      await page.getByTestId('password-field').click();
      await page.getByTestId('password-input').fill(secret);
      await page.getByTestId('password-input').press('Enter');
      const record = () => page.evaluate(() => JSON.parse(localStorage.getItem('veltrun-state')));
      const keyringMark = { sealed: 'keyring-v1' };
      await page.waitForFunction(() => {
        const r = JSON.parse(localStorage.getItem('veltrun-state'));
        return r?.settings?.unattendedPassword?.sealed === 'keyring-v1';
      }, null, { timeout: WAIT });
      // The typed password reaches the keyring once the page saves it (a first value may be sealed
      // before); the signing key is there from the first start.
      const load = (name) => page.evaluate((n) => window.__VELTRUN__.invoke('platform.secrets.load', { name: n }), name);
      for (const until = Date.now() + WAIT; (await load('unattendedPassword')) !== secret && Date.now() < until; )
        await delay(100);
      const r = await record();
      assert.deepEqual([r.myPassword, r.signingKey, r.settings.unattendedPassword], [keyringMark, keyringMark, keyringMark]);
      const [unattended, signingKey] = await page.evaluate(async () => [
        await window.__VELTRUN__.invoke('platform.secrets.load', { name: 'unattendedPassword' }),
        await window.__VELTRUN__.invoke('platform.secrets.load', { name: 'signingKey' }),
      ]);
      assert.equal(unattended, secret);
      assert.match(signingKey, /^.{16,}$/);
      // The page says where they are kept.
      assert.deepEqual(await page.evaluate(() => window.__VELTRUN__.invoke('platform.secrets.status')),
        { backend: 'libsecret', available: true });

      // With the app ended (its profile written out), its folders hold neither secret.
      await stopApp();
      const appFolders = [join(keyHome, 'data', 'veltrun'), join(keyHome, 'config', 'veltrun')].filter((d) => existsSync(d));
      const files = appFolders.flatMap(filesBelow);
      assert.ok(files.some((f) => f.includes('webview')), 'the web view profile is among them');
      for (const f of files) {
        const bytes = readFileSync(f);
        assert.ok(!bytes.includes(secret) && !bytes.includes(signingKey), `a secret in ${f}`);
      }
      for (const dir of [join(keyHome, 'data', 'veltrun'), join(keyHome, 'data', 'veltrun', 'webview')])
        assert.equal(statSync(dir).mode & 0o777, 0o700, dir);
    } finally {
      await stopApp();
      await keyed.browser.close().catch(() => {});
      rmSync(keyHome, { recursive: true, force: true });
    }
  }));
});
