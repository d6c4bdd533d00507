// Remote sessions between two web UIs through the real signaling server, in headless Chromium: the
// host is the desktop runtime (a fake page bridge records what reaches the native side, e.g. the
// input sink), the viewer an ordinary browser page. The host captures Chromium's synthetic screen.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import {
  WAIT, bridgeCalls, closeDevices, launchBrowser, openDevice, startCoturn, startServer, startSession, stopProcess,
  waitForBridge, waitForVideo,
} from './harness.mjs';

let browser;
let server;
const pageErrors = [];
const device = (opts = {}) => openDevice(browser, opts.server ?? server, { errors: pageErrors, ...opts });
const toast = (page, title, message) => {
  let loc = page.locator('[role=status]').filter({ hasText: title });
  if (message !== undefined) loc = loc.filter({ hasText: message });
  return loc.first().waitFor({ timeout: WAIT });
};
const injected = async (host) => (await bridgeCalls(host.page, 'inject_input')).map((a) => a.data);

before(async () => {
  browser = await launchBrowser();
  server = await startServer();
});

after(async () => {
  await browser?.close();
  if (server) await stopProcess(server.proc);
  assert.deepEqual(pageErrors, [], 'no uncaught page errors');
});

describe('remote session between two web UIs', () => {
  it('video and statistics; input in order in both wire forms; monitors; chat; quality cap; end by the viewer', async () => {
    const host = await device({ shell: true });
    const viewer = await device();
    await startSession(host, viewer);
    const v = viewer.page;

    // Statistics every 2 s: frames per second, bandwidth and the round trip become visible.
    await v.getByTestId('stat-fps').filter({ hasText: /^[1-9]\d*fps$/ }).waitFor({ timeout: WAIT });
    await v.getByTestId('stat-mbps').waitFor({ timeout: WAIT });
    await v.getByTestId('stat-latency').filter({ hasText: /^\d+ms$/ }).waitFor();
    await v.getByTestId('dc-state').filter({ hasText: 'DC: open' }).waitFor({ timeout: WAIT });

    // Pointer, wheel and keys over the picture reach the host's input sink in order.
    const box = await v.getByTestId('remote-video').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await v.mouse.move(cx - 100, cy - 50);
    await v.mouse.move(cx, cy, { steps: 4 });
    await v.mouse.down({ button: 'right' });
    await v.mouse.up({ button: 'right' });
    await v.mouse.wheel(0, 120);
    await v.keyboard.press('a');
    await v.keyboard.press('Enter');
    await host.page.waitForFunction(() => window.__bridgeLog.filter((x) => x.command === 'inject_input' && x.args.data.eventType === 'keyup').length >= 2, null, { timeout: WAIT });
    const events = await injected(host);
    const kinds = events.map((e) => e.eventType).filter((k, i, a) => k !== 'mousemove' || a[i - 1] !== 'mousemove');
    assert.deepEqual(kinds, ['mousemove', 'mousedown', 'mouseup', 'wheel', 'keydown', 'keyup', 'keydown', 'keyup']);
    const down = events.find((e) => e.eventType === 'mousedown');
    assert.equal(down.button, 2);
    assert.ok(Math.abs(down.nx - 0.5) < 0.02 && Math.abs(down.ny - 0.5) < 0.02, JSON.stringify(down));
    assert.deepEqual(events.find((e) => e.eventType === 'wheel'), { eventType: 'wheel', deltaX: 0, deltaY: 120 });
    assert.deepEqual(events.filter((e) => e.eventType === 'keydown').map((e) => [e.key, e.code]), [['a', 'KeyA'], ['Enter', 'Enter']]);
    // Pointer and wheel left as compact binary messages, keys as JSON text.
    const wire = await v.evaluate(() => window.__dcSent.filter((m) => m.label === 'input' && !(typeof m.data === 'string' && m.data.includes('"type"'))));
    const pointerKinds = wire.filter((m) => typeof m.data !== 'string').map((m) => m.data.binary[0]);
    assert.ok(pointerKinds.includes(2) && pointerKinds.includes(3) && pointerKinds.includes(4) && pointerKinds.includes(1), String(pointerKinds));
    assert.equal(wire.filter((m) => typeof m.data === 'string').length, 4);

    // The host's monitors: buttons on the viewer; a click and Ctrl+Alt+3 switch the capture.
    await v.getByTestId('monitor-btn').nth(2).waitFor({ timeout: WAIT });
    assert.equal(await v.getByTestId('monitor-btn').nth(1).getAttribute('title'), 'Middle (2560x1440)');
    await v.getByTestId('monitor-btn').nth(1).click();
    await waitForBridge(host.page, 'switch_monitor', { target: 1 });
    await waitForBridge(host.page, 'notify', { title: '모니터 전환', message: '모니터 2' });
    await v.getByTestId('media-area').focus();
    await v.keyboard.press('Control+Alt+3');
    await waitForBridge(host.page, 'switch_monitor', { target: 2 });
    await waitForBridge(host.page, 'inject_input', { data: { eventType: 'keydown', key: '3' } });
    await waitForBridge(host.page, 'notify', { title: '모니터 전환', message: '모니터 3' });
    await v.waitForFunction(() => document.querySelectorAll('[data-testid=monitor-btn].bg-blue-600').length === 1 &&
      document.querySelectorAll('[data-testid=monitor-btn]')[2].classList.contains('bg-blue-600'));
    // The replaced track keeps the picture moving.
    const t0 = await v.evaluate(() => document.querySelector('[data-testid=remote-video]').currentTime);
    await v.waitForFunction((t) => document.querySelector('[data-testid=remote-video]').currentTime > t + 0.5, t0, { timeout: WAIT });

    // Chat both ways; an unread badge and a preview while the panel is closed.
    await v.getByRole('button', { name: '채팅' }).click();
    await v.getByTestId('viewer-chat-input').fill('안녕하세요 호스트');
    await v.getByTestId('viewer-chat-input').press('Enter');
    await v.getByTestId('viewer-chat-local').filter({ hasText: '안녕하세요 호스트' }).waitFor();
    await v.getByRole('button', { name: '채팅' }).click();
    await host.page.getByTestId('unread-badge').filter({ hasText: '1' }).waitFor({ timeout: WAIT });
    await host.page.getByRole('button', { name: '채팅' }).click();
    await host.page.getByTestId('chat-remote').filter({ hasText: '안녕하세요 호스트' }).waitFor();
    await host.page.getByTestId('chat-input').fill('반갑습니다');
    await host.page.getByTestId('chat-input').press('Enter');
    await v.getByTestId('viewer-unread').filter({ hasText: '1' }).waitFor({ timeout: WAIT });
    await v.getByTestId('viewer-chat-preview').filter({ hasText: '새 메시지' }).filter({ hasText: '반갑습니다' }).waitFor();
    await v.getByRole('button', { name: '채팅' }).click();
    await v.getByTestId('viewer-chat-remote').filter({ hasText: '반갑습니다' }).waitFor();
    assert.equal(await v.getByTestId('viewer-unread').count(), 0);

    // A bandwidth cap chosen on the sharing host applies to its video sender at once.
    await host.page.getByRole('button', { name: '채팅' }).click();
    await host.page.evaluate(() => (location.hash = '#/settings'));
    await host.page.getByTestId('tab-display').click();
    await host.page.getByTestId('bandwidth').selectOption('3');
    await host.page.waitForFunction(() => {
      const s = window.__pcs.at(-1).getSenders().find((x) => x.track?.kind === 'video');
      return s.getParameters().encodings[0].maxBitrate === 3_000_000;
    }, null, { timeout: WAIT });

    // Without the control channel, input travels through the server instead.
    await v.evaluate(() => window.__channels.find((c) => c.label === 'input').close());
    await v.getByTestId('dc-state').filter({ hasText: 'DC: closed' }).waitFor({ timeout: WAIT });
    await v.getByTestId('media-area').focus();
    await v.keyboard.press('b');
    await waitForBridge(host.page, 'inject_input', { data: { type: 'input_event', targetId: host.id, eventType: 'keyup', key: 'b', code: 'KeyB' } });

    await v.getByRole('button', { name: '종료', exact: true }).click();
    await v.waitForURL(/#\/$/, { timeout: WAIT });
    await toast(host.page, '연결 종료됨', '상대방이 접속을 종료했습니다');
    assert.equal(await host.page.evaluate(() => window.__pcs.at(-1).connectionState), 'closed');
    await closeDevices(host, viewer);
  });
});
