// Web session figures on loopback, printed (nothing asserted): input latency from the viewer's
// control channel to the host's input sink, file transfer throughput, and glass-to-glass latency
// of the web host path at 1280 x 720.
//
//   unshare -n sh -c 'ip link set lo up && VELTRUN_SERVER_BIN=<build>/server/veltrun-server \
//     VELTRUN_UI_DIR=<repo>/ui node bench/web/session_bench.mjs'
//
// BENCH_FILE_MB=5,20 sets the file sizes; BENCH_FILES_ONLY=1 leaves out the glass-to-glass part.
import { randomBytes } from 'node:crypto';
import { loadavg } from 'node:os';
import {
  bridgeCalls, closeDevices, launchBrowser, markFileStarts, openDevice, startServer, startSession, stopProcess,
  waitForBridge,
} from '../../tests/e2e/session/harness.mjs';
import { bareChannel } from './bare_channel.mjs';

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (x) => x.toFixed(1);

// The host's "screen": a 1280 x 720 canvas whose top row carries the time (ms, 32 bits) as blocks.
function timestampScreen() {
  navigator.mediaDevices.getDisplayMedia = async () => {
    const c = document.createElement('canvas');
    c.width = 1280;
    c.height = 720;
    c.style.cssText = 'position:fixed;left:-2000px;top:0';
    document.body.appendChild(c);
    const g = c.getContext('2d');
    const paint = () => {
      const now = Math.floor(performance.timeOrigin + performance.now()) >>> 0;
      g.fillStyle = '#808080';
      g.fillRect(0, 0, 1280, 720);
      for (let bit = 0; bit < 32; bit++) {
        g.fillStyle = (now >>> (31 - bit)) & 1 ? '#fff' : '#000';
        g.fillRect(bit * 40, 0, 40, 40);
      }
    };
    setInterval(paint, 4);
    paint();
    return c.captureStream(60);
  };
}

async function glassToGlass(viewerPage, samples) {
  return viewerPage.evaluate((n) => new Promise((resolve) => {
    const v = document.querySelector('[data-testid=remote-video]');
    const c = document.createElement('canvas');
    c.width = 1280;
    c.height = 40;
    const g = c.getContext('2d', { willReadFrequently: true });
    const out = [];
    const onFrame = () => {
      const now = performance.timeOrigin + performance.now();
      if (v.videoWidth === 1280) {
        g.drawImage(v, 0, 0, 1280, 40, 0, 0, 1280, 40);
        const px = g.getImageData(0, 0, 1280, 40).data;
        let stamp = 0;
        for (let bit = 0; bit < 32; bit++) stamp = (stamp * 2) + (px[(20 * 1280 + bit * 40 + 20) * 4] > 128 ? 1 : 0);
        const nowLow = Math.floor(now) >>> 0;
        const d = (nowLow - stamp) >>> 0;
        if (d < 5000) out.push(now - Math.floor(now) + d);
      }
      if (out.length >= n) resolve(out);
      else v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  }), samples);
}

const FILE_MB = (process.env.BENCH_FILE_MB || '5,20').split(',').map(Number);

const REPEAT = Number(process.env.BENCH_REPEAT || 3);

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

const browser = await launchBrowser();
const server = await startServer();
try {
  // Input: wheel events (never coalesced) with distinct deltas, viewer channel send -> input sink.
  {
    const host = await openDevice(browser, server, { shell: true });
    const viewer = await openDevice(browser, server);
    await startSession(host, viewer);
    await viewer.page.getByTestId('dc-state').filter({ hasText: 'DC: open' }).waitFor();
    const box = await viewer.page.getByTestId('remote-video').boundingBox();
    await viewer.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const n = 300;
    for (let i = 1; i <= n; i++) {
      await viewer.page.mouse.wheel(0, i);
      await viewer.page.waitForTimeout(5);
    }
    await waitForBridge(host.page, 'inject_input', { data: { eventType: 'wheel', deltaY: n } }).catch(() => {});
    const sentAt = new Map((await viewer.page.evaluate(() => window.__dcSent
      .filter((m) => typeof m.data !== 'string' && m.data.binary[0] === 4)
      .map((m) => [new DataView(new Uint8Array(m.data.binary).buffer).getFloat32(5, true), m.t]))));
    const got = await host.page.evaluate(() => window.__bridgeLog.filter((x) => x.command === 'inject_input' && x.args.data.eventType === 'wheel').map((x) => [x.args.data.deltaY, x.t]));
    const lat = got.filter(([d]) => sentAt.has(d)).map(([d, t]) => t - sentAt.get(d));
    console.log(`input viewer channel -> host input sink: n=${lat.length}/${n} p50 ${fmt(pct(lat, 50))} ms p99 ${fmt(pct(lat, 99))} ms`);

    // File throughput, viewer -> host: from the "file-start" message to the host's hand-over of the
    // checked file (the test driver's own upload of the picked file into the page is not counted).
    // The host's user takes every file of the session at the first question.
    await markFileStarts(viewer.page);
    await viewer.page.getByRole('button', { name: '파일' }).click();
    // A small file first, not counted: the host's user takes every file of the session at its question.
    await viewer.page.getByTestId('file-picker').setInputFiles({ name: 'warm-up.bin', mimeType: 'application/octet-stream', buffer: randomBytes(65_536) });
    // (Earlier builds took files without asking: no question comes then.)
    await host.page.getByTestId('file-offer-always').click({ timeout: 15_000 }).catch(() => {});
    await host.page.waitForFunction(() => window.__bridgeLog.some((x) => x.command === 'clipboard_receive_file'), null, { timeout: 60_000 });
    await host.page.evaluate(() => (window.__bridgeLog = window.__bridgeLog.filter((x) => x.command !== 'clipboard_receive_file')));
    const bare = await bareChannel(viewer.page, host.page);
    let fileNo = 0;
    for (const mb of FILE_MB) {
      const app = [];
      const ref = [];
      for (let r = 0; r < REPEAT; r++) {
        const name = `bench-${mb}-${fileNo++}.bin`;
        await viewer.page.getByTestId('file-picker').setInputFiles({ name, mimeType: 'application/octet-stream', buffer: randomBytes(mb * 1024 * 1024) });
        await host.page.waitForFunction((f) => window.__bridgeLog.some((x) => x.command === 'clipboard_receive_file' && x.args.fileName === f), name, { timeout: 300_000, polling: 5 });
        const t0 = await viewer.page.evaluate(() => window.__fileStart);
        const t1 = (await host.page.evaluate((f) => window.__bridgeLog.find((x) => x.command === 'clipboard_receive_file' && x.args.fileName === f).t, name));
        await host.page.evaluate(() => (window.__bridgeLog = window.__bridgeLog.filter((x) => x.command !== 'clipboard_receive_file')));
        app.push(t1 - t0);
        ref.push(await bare.measure(mb * 1024 * 1024));
      }
      const rate = (ms) => fmt(mb / (ms / 1000));
      console.log(`file ${mb} MB viewer -> host, median of ${REPEAT}: ${rate(median(app))} MB/s [${app.map(rate).join(' ')}]; `
        + `bare data channel between the same pages: ${rate(median(ref))} MB/s [${ref.map(rate).join(' ')}]; load average ${load()}`);
    }
    await bare.close();
    await closeDevices(host, viewer);
    void bridgeCalls;
  }

  // Glass to glass: host paints the time into its captured canvas; the viewer reads it from each presented frame.
  if (!process.env.BENCH_FILES_ONLY) {
    const host = await openDevice(browser, server, { shell: true });
    await host.context.addInitScript(timestampScreen);
    await host.page.reload();
    await host.page.getByTestId('server-pill').filter({ hasText: '온라인' }).waitFor();
    const viewer = await openDevice(browser, server);
    await startSession(host, viewer);
    await viewer.page.waitForTimeout(2000);
    const lat = await glassToGlass(viewer.page, 600);
    const size = await viewer.page.evaluate(() => {
      const v = document.querySelector('[data-testid=remote-video]');
      return `${v.videoWidth}x${v.videoHeight}`;
    });
    const fps = await viewer.page.getByTestId('stat-fps').textContent().catch(() => '?');
    console.log(`glass-to-glass web host ${size}: n=${lat.length} p50 ${fmt(pct(lat, 50))} ms p99 ${fmt(pct(lat, 99))} ms (viewer ${fps})`);
    await closeDevices(host, viewer);
  }
} finally {
  await browser.close();
  await stopProcess(server.proc);
}
