// File throughput through the desktop app's native host path, on loopback, printed (nothing
// asserted): the viewer (our web UI in headless Chromium) sends a file on the native session's
// clipboard-files channel; the app checks and writes it into its download folder as it comes
// (an app of an earlier version relayed it to its page, which checked it and handed it back).
// Counted from the viewer's "file-start" to the file complete in the app's download folder.
// Each size goes twice in the same session: as Base64 "file-chunk" texts (as a viewer that does
// not hear the app's "file-options" sends it) and as binary frames.
//
//   unshare -n sh -c 'ip link set lo up && VELTRUN_APP_BIN=<build>/src/app/veltrun \
//     VELTRUN_SERVER_BIN=<build>/server/veltrun-server VELTRUN_UI_DIR=<repo>/ui \
//     node bench/web/native_file_bench.mjs'
//
// BENCH_FILE_MB=5,20 sets the file sizes; BENCH_FORMS=frames leaves out the texts. Each row also
// counts the datagrams the system dropped for a full socket receive buffer in the namespace
// during that transfer; the last row is the reference in the same run: a bare data channel from
// the viewer's page to a second page of the same browser, the viewer's browser being the sender
// in both.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import {
  launchBrowser, markFileStarts, openDevice, startServer, stopProcess, useNativeHost, waitForVideo,
} from '../../tests/e2e/session/harness.mjs';
import { bareChannel } from './bare_channel.mjs';

const appBin = process.env.VELTRUN_APP_BIN;
if (!appBin) throw new Error('set VELTRUN_APP_BIN');
const { chromium } = createRequire(join(process.env.VELTRUN_UI_DIR, 'package.json'))('playwright-core');
const APP_ORIGIN = 'https://app.veltrun.invalid';
const FILE_MB = (process.env.BENCH_FILE_MB || '5,20').split(',').map(Number);
const FORMS = (process.env.BENCH_FORMS || 'texts,frames').split(',');
const WAIT = 60_000;
const fmt = (x) => x.toFixed(1);
const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

// UDP datagrams dropped for a full receive buffer (the namespace's total, Linux).
function udpReceiveBufferErrors() {
  const lines = readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const [names, values] = lines.map((l) => l.split(/\s+/));
  return Number(values[names.indexOf('RcvbufErrors')]);
}

function freeTcpPort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let number = '';
    proc.stdio[3].on('data', (d) => {
      number += d;
      if (number.includes('\n')) resolve({ proc, display: `:${number.trim()}` });
    });
    proc.on('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
}

async function appPage(port, proc) {
  const deadline = Date.now() + WAIT;
  let browser = null;
  while (!browser) {
    if (proc.exitCode !== null) throw new Error(`the app exited (${proc.exitCode})`);
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 5_000 }).catch(() => null);
    if (!browser) {
      if (Date.now() > deadline) throw new Error('no DevTools endpoint');
      await delay(250); // the endpoint opens once the web view has started
    }
  }
  for (;;) {
    for (const page of browser.contexts().flatMap((c) => c.pages())) {
      if (!page.url().startsWith(`${APP_ORIGIN}/index.html`)) continue;
      if (await page.evaluate(() => typeof window.__VELTRUN__ === 'object' && document.readyState === 'complete').catch(() => false)) return { browser, page };
    }
    if (Date.now() > deadline) throw new Error('the app showed no main page');
    await delay(250);
  }
}

const xvfb = await startXvfb();
const home = mkdtempSync(join(tmpdir(), 'veltrun-native-bench-'));
mkdirSync(join(home, 'run'), { mode: 0o700 });
const server = await startServer();
const viewerBrowser = await launchBrowser();
const port = await freeTcpPort();
const env = {
  ...process.env, DISPLAY: xvfb.display, HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), XDG_CONFIG_HOME: join(home, 'config'),
  XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), DBUS_SESSION_BUS_ADDRESS: '', VELTRUN_WEBVIEW_DEBUG_PORT: String(port),
};
delete env.WAYLAND_DISPLAY;
const proc = spawn(appBin, [], { env, stdio: 'ignore' });
let app = null;
try {
  app = await appPage(port, proc);
  const { page } = app;
  const hostId = await useNativeHost(page, server);

  const viewer = await openDevice(viewerBrowser, server);
  // The app's "file-options" reaches the viewer's file service only when `window.__useFrames(true)`
  // hands it over; false tells it the app takes no frames.
  await viewer.page.evaluate(() => {
    const desc = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, 'onmessage');
    Object.defineProperty(RTCDataChannel.prototype, 'onmessage', {
      configurable: true,
      get() { return desc.get.call(this); },
      set(handler) {
        if (this.label !== 'clipboard-files' || !handler) return desc.set.call(this, handler);
        const ch = this;
        const noFrames = '{"type":"file-options","maxChunkBytes":1}';
        window.__useFrames = (on) => handler.call(ch, new MessageEvent('message', { data: on ? window.__options ?? noFrames : noFrames }));
        return desc.set.call(this, (e) => {
          if (typeof e.data === 'string' && e.data.startsWith('{"type":"file-options"')) window.__options = e.data;
          else handler.call(ch, e);
        });
      },
    });
  });
  await viewer.page.getByTestId('remote-id').fill(hostId);
  await viewer.page.getByTestId('connect-button').click();
  await page.getByRole('dialog').getByRole('button', { name: '수락' }).click({ timeout: WAIT });
  await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
  await waitForVideo(viewer.page);
  await viewer.page.waitForFunction(() => window.__channels.some((c) => c.label === 'clipboard-files' && c.readyState === 'open'), null, { timeout: WAIT });
  await markFileStarts(viewer.page);
  await viewer.page.getByRole('button', { name: '파일' }).click();
  let asked = false;
  for (const [row, [mb, form]] of FILE_MB.flatMap((m) => FORMS.map((f) => [m, f])).entries()) {
    const name = `native-bench-${row}-${mb}-${form}.bin`;
    const dropsBefore = udpReceiveBufferErrors();
    const frames = await viewer.page.evaluate((on) => {
      window.__useFrames(on);
      return on && !!window.__options;
    }, form === 'frames');
    if (form === 'frames' && !frames) console.log('(the app sent no "file-options": Base64 texts only)');
    const bytes = mb * 1024 * 1024;
    await viewer.page.getByTestId('file-picker').setInputFiles({ name, mimeType: 'application/octet-stream', buffer: randomBytes(bytes) });
    if (!asked) {
      await page.getByTestId('file-offer-always').click({ timeout: WAIT });
      asked = true;
    }
    const kept = join(home, 'Downloads', name);
    const deadline = Date.now() + 600_000;
    while (!(existsSync(kept) && statSync(kept).size === bytes)) {
      if (Date.now() > deadline) throw new Error(`${name} not kept`);
      await delay(5);
    }
    const t1 = Date.now();
    const t0 = await viewer.page.evaluate(() => window.__fileStart);
    // Where the time went: the viewer's last chunk handed to its channel (the channel keeps at
    // most 4 MiB queued, so this follows the native side's pace of taking them).
    const last = await viewer.page.evaluate(() => {
      const sent = window.__dcSent.filter((m) => m.label === 'clipboard-files'
        && (typeof m.data === 'string' ? m.data.startsWith('{"type":"file-chunk"') : m.data.size > 0));
      const t = sent.length ? sent[sent.length - 1].t : NaN;
      window.__dcSent = [];
      return t;
    });
    console.log(`native path, file ${mb} MB viewer -> app as ${form}: ${fmt(mb / ((t1 - t0) / 1000))} MB/s (${Math.round(t1 - t0)} ms; `
      + `last chunk sent after ${Math.round(last - t0)} ms; ${udpReceiveBufferErrors() - dropsBefore} datagrams dropped), load average ${load()}`);
  }
  const second = await openDevice(viewerBrowser, server);
  const bare = await bareChannel(viewer.page, second.page);
  for (const mb of FILE_MB) {
    const dropsBefore = udpReceiveBufferErrors();
    const ms = await bare.measure(mb * 1024 * 1024);
    console.log(`reference, ${mb} MB on a bare data channel from the viewer's page to another page: ${fmt(mb / (ms / 1000))} MB/s `
      + `(${Math.round(ms)} ms; ${udpReceiveBufferErrors() - dropsBefore} datagrams dropped), load average ${load()}`);
  }
  await bare.close();
} finally {
  await app?.browser.close().catch(() => {});
  await stopProcess(proc);
  await viewerBrowser.close();
  await stopProcess(server.proc);
  await stopProcess(xvfb.proc);
  rmSync(home, { recursive: true, force: true });
}
