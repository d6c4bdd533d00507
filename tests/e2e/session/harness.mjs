// Shared pieces of the session end-to-end tests and the web benchmarks: the real signaling server,
// coturn, headless Chromium with loopback ICE and the fake capture device, and the devices (a
// browser context each). Everything listens on 127.0.0.1 only.
import { spawn } from 'node:child_process';
import { it } from 'node:test';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { createSocket } from 'node:dgram';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer as startSharedServer, stopProcess } from '../support/server.mjs';

export const WAIT = 20_000;

const serverBin = process.env.VELTRUN_SERVER_BIN;
const uiDir = process.env.VELTRUN_UI_DIR;
if (!serverBin || !uiDir) throw new Error('set VELTRUN_SERVER_BIN and VELTRUN_UI_DIR');
const { chromium } = createRequire(join(uiDir, 'package.json'))('playwright-core');

export function startServer(args = [], env = {}) {
  return startSharedServer(args, { env, wait: WAIT });
}

export { stopProcess };

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = createSocket('udp4');
    s.on('error', reject);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** coturn with time-limited shared-secret credentials, relaying on loopback. */
export async function startCoturn(secret) {
  const port = await freeUdpPort();
  const dir = mkdtempSync(join(tmpdir(), 'veltrun-turn-'));
  const proc = spawn(process.env.VELTRUN_TURNSERVER || '/usr/bin/turnserver', [
    '-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1', `--listening-port=${port}`,
    '--min-port=49300', '--max-port=49400', '--use-auth-secret', `--static-auth-secret=${secret}`,
    '--realm=veltrun.test', '--allow-loopback-peers', '--no-tls', '--no-dtls', '--no-cli', '--no-tcp-relay',
    `--userdb=${join(dir, 'turndb')}`, `--pidfile=${join(dir, 'turn.pid')}`, '--log-file=stdout', '--simple-log',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`coturn did not start: ${out}`)), WAIT);
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('Total General servers') || out.includes('Total auth threads')) {
        clearTimeout(timer);
        resolve();
      }
    });
    proc.on('exit', (code) => reject(new Error(`coturn exited (${code}): ${out}`)));
  });
  return {
    proc, port, url: `turn:127.0.0.1:${port}?transport=udp`,
    stop: async () => {
      await stopProcess(proc);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VELTRUN_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run',
      // ICE on a loopback-only network: gather 127.0.0.1 and show it instead of an mDNS name.
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      // A synthetic screen for getDisplayMedia, granted without a prompt.
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    ],
  });
}

// Runs in every page before its scripts: records peer connections, data channels and what goes
// over them (file and video channels excepted), and what the page sends to the server.
function instrument({ forceRelay }) {
  window.__pcs = [];
  window.__channels = [];
  window.__dcSent = [];
  window.__dcRecv = [];
  window.__wsSent = [];
  const skip = (label) => label === 'file-transfer' || label === 'lowlat-video';
  // Binary messages as their bytes; a file's frames (larger) by their size only, so a copy of
  // every one does not slow the page's sending down.
  const form = (d) => {
    if (typeof d === 'string') return d;
    const bytes = d instanceof ArrayBuffer ? new Uint8Array(d) : new Uint8Array(d.buffer, d.byteOffset, d.byteLength);
    return bytes.length > 4096 ? { size: bytes.length } : { binary: Array.from(bytes) };
  };
  const watch = (ch) => {
    window.__channels.push(ch);
    if (!skip(ch.label)) ch.addEventListener('message', (e) => window.__dcRecv.push({ label: ch.label, data: form(e.data) }));
  };
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(config = {}) {
      super(forceRelay ? { ...config, iceTransportPolicy: 'relay' } : config);
      window.__pcs.push(this);
      this.addEventListener('datachannel', (e) => watch(e.channel));
    }
    createDataChannel(label, options) {
      const ch = super.createDataChannel(label, options);
      watch(ch);
      return ch;
    }
  };
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (d) {
    if (!skip(this.label)) window.__dcSent.push({ label: this.label, data: form(d), t: performance.timeOrigin + performance.now() });
    return send.call(this, d);
  };
  const wsSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function (d) {
    window.__wsSent.push(String(d));
    return wsSend.call(this, d);
  };
}

// The desktop shell's page bridge as the host page sees it: records every command, answers the
// monitor list and a clipboard the test controls.
function fakeShell({ monitors, signalingUrl }) {
  window.__bridgeLog = [];
  window.__clip = { text: '', file: null };
  window.__VELTRUN__ = {
    async invoke(command, args) {
      window.__bridgeLog.push({ command, args: args ?? null, t: performance.timeOrigin + performance.now() });
      switch (command) {
        case 'get_monitors':
          return monitors;
        case 'platform.clipboard.read_text':
          return window.__clip.text;
        case 'platform.clipboard.write_text':
          window.__clip.text = args.text;
          return null;
        case 'clipboard_get_files':
          return window.__clip.file;
        case 'start_host_session':
          throw 'start_host_session: no native session in this test';
        default:
          return null;
      }
    },
    async listen() {
      return () => {};
    },
  };
  // The desktop app talks to its configured server; point it at the test's.
  if (!localStorage.getItem('veltrun-state')) {
    const myId = Array.from(crypto.getRandomValues(new Uint8Array(9)), (b) => b % 10).join('');
    localStorage.setItem('veltrun-state', JSON.stringify({ myId, settings: { signalingServer: signalingUrl } }));
  }
}

export const MONITORS = [
  { id: 0, index: 0, sourceId: 'screen:0:0', name: 'Left', width: 1920, height: 1080, isPrimary: true },
  { id: 1, index: 1, sourceId: 'screen:1:0', name: 'Middle', width: 2560, height: 1440, isPrimary: false },
  { id: 2, index: 2, sourceId: 'screen:2:0', name: 'Right', width: 1280, height: 1024, isPrimary: false },
];

export const online = (page) => page.getByTestId('server-pill').filter({ hasText: '온라인' }).waitFor({ timeout: WAIT });

/**
 * One device: its own context; `shell` makes it the desktop runtime with the fake bridge; its
 * console lines are added to `consoleLines` when given (to print when a test fails).
 */
export async function openDevice(browser, server, { shell = false, forceRelay = false, storage = {}, errors = [], consoleLines = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'ko-KR', acceptDownloads: true });
  // Granting replaces every other permission: keep the media ones, without which Chromium
  // enumerates no interfaces for ICE (and loopback is all there is).
  await context.grantPermissions(['clipboard-read', 'clipboard-write', 'camera', 'microphone'], { origin: server.url });
  await context.addInitScript(instrument, { forceRelay });
  if (shell) await context.addInitScript(fakeShell, { monitors: MONITORS, signalingUrl: `ws://127.0.0.1:${server.port}/ws` });
  if (Object.keys(storage).length) {
    await context.addInitScript((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  const role = shell ? 'host' : 'viewer';
  const line = (m) => `[${role} ${performance.now().toFixed(0)}] ${m.text()}`;
  if (process.env.E2E_CONSOLE) page.on('console', (m) => console.log(line(m)));
  if (consoleLines) {
    page.on('console', (m) => consoleLines.push(line(m)));
    // The console names no address for a failed load; this does.
    page.on('requestfailed', (r) => consoleLines.push(`[${role} ${performance.now().toFixed(0)}] request failed: ${r.url()} ${r.failure()?.errorText}`));
  }
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${server.url}/`);
  await online(page);
  const id = (await page.getByTestId('my-id').textContent()).replace(/\s/g, '');
  return { context, page, id };
}

/** Viewer asks, host accepts; resolves when the viewer shows the remote video. */
export async function startSession(host, viewer, { video = true } = {}) {
  await viewer.page.evaluate(() => (location.hash = '#/'));
  await viewer.page.getByTestId('remote-id').fill(host.id);
  await viewer.page.getByTestId('connect-button').click();
  await host.page.getByRole('dialog').getByRole('button', { name: '수락' }).click({ timeout: WAIT });
  await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
  if (video) await waitForVideo(viewer.page);
}

export async function waitForVideo(page) {
  await page.waitForFunction(() => {
    const v = document.querySelector('[data-testid=remote-video]');
    return v && v.videoWidth > 0 && v.currentTime > 0 && getComputedStyle(v).display !== 'none';
  }, null, { timeout: WAIT });
}

/**
 * The local candidate type of the page's newest connection's selected pair, and its TURN URLs.
 * The pair is the transport's selected one; its statistics may lag the first media a little.
 */
export async function selectedPair(page) {
  const pair = await page.waitForFunction(async () => {
    const pc = window.__pcs.at(-1);
    const stats = [...(await pc.getStats()).values()];
    const transport = stats.find((s) => s.type === 'transport' && s.selectedCandidatePairId);
    const selected = stats.find((s) => s.id === transport?.selectedCandidatePairId) ??
      stats.find((s) => s.type === 'candidate-pair' && s.state === 'succeeded' && s.nominated);
    const local = stats.find((s) => s.id === selected?.localCandidateId);
    return local && { local: local.candidateType, turn: pc.getConfiguration().iceServers.flatMap((s) => [].concat(s.urls)) };
  }, null, { timeout: WAIT, polling: 200 });
  return pair.jsonValue();
}

export async function closeDevices(...devices) {
  for (const d of devices) await d?.context.close().catch(() => {});
}

export function bridgeCalls(page, command) {
  return page.evaluate((c) => window.__bridgeLog.filter((x) => x.command === c).map((x) => x.args), command);
}

/** Waits until the bridge saw `command` with arguments containing `partial` (compared as JSON values). */
export function waitForBridge(page, command, partial = {}) {
  return page.waitForFunction(([c, want]) => {
    const contains = (have, w) => (w && typeof w === 'object'
      ? have && typeof have === 'object' && Object.keys(w).every((k) => contains(have[k], w[k]))
      : have === w);
    return window.__bridgeLog.some((x) => x.command === c && contains(x.args, want));
  }, [command, partial], { timeout: WAIT });
}

/**
 * Points a desktop app's main page at the test's server in its settings, turns the native host
 * path on and reloads; resolves with the app's device id once it is online there.
 */
export async function useNativeHost(page, server) {
  const url = `ws://127.0.0.1:${server.port}/ws`;
  await page.evaluate(() => (location.hash = '#/settings'));
  await page.getByTestId('tab-network').click();
  await page.getByTestId('signaling-server').fill(url);
  await page.waitForFunction((u) => (localStorage.getItem('veltrun-state') ?? '').includes(u), url);
  await page.evaluate(() => {
    localStorage.setItem('vtr.nativeHost', '1');
    location.hash = '#/';
  });
  await page.reload();
  await online(page);
  return (await page.getByTestId('my-id').textContent()).replace(/\s/g, '');
}

/** From now on the page notes in `window.__fileStart` when it last sent a "file-start" message. */
export function markFileStarts(page) {
  return page.evaluate(() => {
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (d) {
      if (typeof d === 'string' && d.startsWith('{"type":"file-start"')) window.__fileStart = performance.timeOrigin + performance.now();
      return send.call(this, d);
    };
  });
}

/** A test runner whose failing test shows what its pages logged (into `consoleLines`) up to then. */
export function testShowingConsoles(consoleLines) {
  return (name, body) => it(name, async () => {
    consoleLines.length = 0;
    try {
      await body();
    } catch (e) {
      console.error(`page consoles:\n${consoleLines.join('\n')}`);
      throw e;
    }
  });
}
