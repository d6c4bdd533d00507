// Remote sessions between two web UIs through the real signaling server, in headless Chromium: the
// host is the desktop runtime (a fake page bridge records what reaches the native side, e.g. the
// input sink), the viewer an ordinary browser page. The host captures Chromium's synthetic screen.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import {
  WAIT, bridgeCalls, closeDevices, launchBrowser, online, openDevice, selectedPair, startCoturn, startServer, startSession,
  stopProcess, testShowingConsoles, waitForBridge, waitForVideo,
} from './harness.mjs';
import { fakeLowLatencyHost } from './fake_host.mjs';

let browser;
let server;
const pageErrors = [];
const consoleLines = []; // every page's console in the running test, printed when it fails
const device = (opts = {}) => openDevice(browser, opts.server ?? server, { errors: pageErrors, consoleLines, ...opts });
/** A test whose failure shows what its pages logged up to then. */
const test = testShowingConsoles(consoleLines);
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
  test('video and statistics; input in order in both wire forms; monitors; chat; quality cap; end by the viewer', async () => {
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
    // Keys and buttons travel on their own reliable channel, pointer and wheel on the lossy one:
    // each stream arrives in order.
    const reliable = new Set(['mousedown', 'mouseup', 'keydown', 'keyup']);
    const kinds = events.map((e) => e.eventType);
    assert.deepEqual(kinds.filter((k) => reliable.has(k)), ['mousedown', 'mouseup', 'keydown', 'keyup', 'keydown', 'keyup']);
    assert.deepEqual(kinds.filter((k) => !reliable.has(k)).filter((k, i, a) => k !== 'mousemove' || a[i - 1] !== 'mousemove'), ['mousemove', 'wheel']);
    const down = events.find((e) => e.eventType === 'mousedown');
    assert.equal(down.button, 2);
    assert.ok(Math.abs(down.nx - 0.5) < 0.02 && Math.abs(down.ny - 0.5) < 0.02, JSON.stringify(down));
    // One notch of the viewer's wheel is one notch on the host (40 units).
    assert.deepEqual(events.filter((e) => e.eventType === 'wheel'), [{ eventType: 'wheel', deltaX: 0, deltaY: 40 }]);
    assert.deepEqual(events.filter((e) => e.eventType === 'keydown').map((e) => [e.key, e.code]), [['a', 'KeyA'], ['Enter', 'Enter']]);
    // Pointer and wheel left as compact binary messages on "input", keys and buttons as JSON text
    // on "input-keys".
    const wire = await v.evaluate(() => window.__dcSent.filter((m) => m.label === 'input' && !(typeof m.data === 'string' && m.data.includes('"type"'))));
    const pointerKinds = wire.filter((m) => typeof m.data !== 'string').map((m) => m.data.binary[0]);
    assert.ok(pointerKinds.includes(4) && pointerKinds.includes(1), String(pointerKinds));
    assert.equal(wire.filter((m) => typeof m.data === 'string').length, 0);
    const keyWire = await v.evaluate(() => window.__dcSent.filter((m) => m.label === 'input-keys').map((m) => JSON.parse(m.data).eventType));
    assert.deepEqual(keyWire, ['mousedown', 'mouseup', 'keydown', 'keyup', 'keydown', 'keyup']);

    // The web view's capture shows the host's first monitor only: the viewer is offered no other,
    // and Ctrl+Alt+3 moves neither the input nor the picture there.
    await waitForBridge(host.page, 'switch_monitor', { target: 0 });
    await v.waitForFunction(() => window.__dcRecv.some((m) => typeof m.data === 'string' && m.data.includes('"monitor-list"')));
    const listed = await v.evaluate(() => JSON.parse(window.__dcRecv.find((m) => typeof m.data === 'string' && m.data.includes('"monitor-list"')).data));
    assert.deepEqual(listed.monitors.map((m) => m.name), ['Left']);
    assert.equal(await v.getByTestId('monitor-btn').count(), 0);
    await v.getByTestId('media-area').focus();
    await v.keyboard.press('Control+Alt+3');
    await waitForBridge(host.page, 'inject_input', { data: { eventType: 'keydown', key: '3' } });
    // A request the viewer's controls would not make is refused; the host lists its monitor again.
    await v.evaluate(() => window.__channels.filter((c) => c.label === 'input-keys').at(-1)
      .send(JSON.stringify({ type: 'switch-monitor', monitorIndex: 2 })));
    await host.page.waitForFunction(() => window.__bridgeLog.filter((x) => x.command === 'get_monitors').length >= 2, null, { timeout: WAIT });
    assert.deepEqual(await host.page.evaluate(() => window.__bridgeLog.filter((x) => x.command === 'switch_monitor').map((x) => x.args.target)), [0]);
    // The picture keeps moving.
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
    // The viewer's quality selector sets the host's sender, within the host's cap.
    await v.getByTestId('viewer-quality').selectOption('low');
    await host.page.waitForFunction(() => {
      const e = window.__pcs.at(-1).getSenders().find((x) => x.track?.kind === 'video').getParameters().encodings[0];
      return e.maxBitrate === 500_000 && e.maxFramerate === 15;
    }, null, { timeout: WAIT });

    // Whatever the lossy channel loses, keys are not left held: drop everything sent on "input".
    await v.evaluate(() => {
      const ch = window.__channels.find((c) => c.label === 'input');
      ch.send = () => {};
    });
    await v.mouse.move(cx, cy);
    await v.getByTestId('media-area').focus();
    await v.keyboard.down('x');
    await v.mouse.down();
    await v.mouse.up();
    await v.keyboard.up('x');
    await waitForBridge(host.page, 'inject_input', { data: { eventType: 'keyup', key: 'x' } });
    const tail = (await injected(host)).filter((e) => e.eventType !== 'mousemove').slice(-4).map((e) => e.eventType);
    assert.deepEqual(tail, ['keydown', 'mousedown', 'mouseup', 'keyup']);
    await v.evaluate(() => delete window.__channels.find((c) => c.label === 'input').send);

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
  test('the host ends a session: at once on both sides, and the viewer it sent away must ask again', async () => {
    const host = await device({ shell: true });
    const viewer = await device();
    await startSession(host, viewer);
    await host.page.getByTestId('host-session-banner').filter({ hasText: viewer.id.slice(0, 3) }).waitFor({ timeout: WAIT });
    const before = (await bridgeCalls(host.page, 'stop_host_session')).length;
    await host.page.getByTestId('host-end').click();
    await viewer.page.waitForURL(/#\/$/, { timeout: WAIT });
    await host.page.getByTestId('host-session-banner').waitFor({ state: 'detached', timeout: WAIT });
    assert.equal(await host.page.evaluate(() => window.__pcs.at(-1).connectionState), 'closed');
    assert.equal(await host.page.evaluate(() => window.__pcs.at(-1).getSenders()[0].track?.readyState ?? 'ended'), 'ended');
    // Any input still held down by the viewer is released through the native side.
    assert.deepEqual((await bridgeCalls(host.page, 'stop_host_session')).slice(before), [{ peerId: viewer.id }]);
    // Accepted by hand a moment ago, but sent away since: the dialog asks again.
    await startSession(host, viewer);
    await closeDevices(host, viewer);
  });

  // A lying server: it answers a viewer's request for the host ("accepted") while the host's
  // dialog is still open, or calls the session unattended although the host's unattended access
  // is off (what a forged password in the cluster's store gets). It runs in the host page, on the
  // real server's socket: the app hears exactly what such a server would send.
  for (const unattended of [false, true]) {
    test(`a session the host's user never accepted gets no picture (server claims unattended: ${unattended})`, async () => {
      const host = await device({ shell: true });
      await host.context.addInitScript(({ unattended }) => {
        const Native = window.WebSocket;
        window.WebSocket = class extends Native {
          constructor(...args) {
            super(...args);
            this.addEventListener('message', (e) => {
              let m;
              try {
                m = JSON.parse(e.data);
              } catch {
                return;
              }
              if (m.type === 'incoming_connection') {
                this.send(JSON.stringify({ type: 'connect_response', sessionId: m.sessionId, accepted: true }));
                if (unattended) e.stopImmediatePropagation();
              } else if (m.type === 'connect_established' && unattended && m.unattended !== true) {
                e.stopImmediatePropagation();
                this.dispatchEvent(new MessageEvent('message', { data: JSON.stringify({ ...m, unattended: true }) }));
              }
            });
          }
        };
      }, { unattended });
      await host.page.reload();
      await online(host.page);
      const viewer = await device();
      await viewer.page.getByTestId('remote-id').fill(host.id);
      await viewer.page.getByTestId('connect-button').click();
      await toast(host.page, '접속 거부', '알 수 없는 세션 요청을 거부했습니다');
      // The host ended the session it never accepted; the viewer is told and goes home.
      await viewer.page.waitForURL(/#\/$/, { timeout: WAIT });
      const sent = (await host.page.evaluate(() => window.__wsSent)).map((m) => JSON.parse(m));
      assert.ok(sent.some((m) => m.type === 'disconnect'), JSON.stringify(sent));
      assert.ok(!sent.some((m) => m.type === 'offer'), 'the host offered no connection');
      assert.equal(await host.page.evaluate(() => window.__pcs.length), 0);
      assert.equal(await viewer.page.evaluate(() => window.__pcs.length), 0);
      assert.equal(await host.page.getByTestId('host-session-banner').count(), 0);
      await closeDevices(host, viewer);
    });
  }

  // Unattended access: the server's password check is only a filter. It hears a value derived
  // from the password, and whoever knows that value (the server itself, or anyone who can write
  // the cluster's store) gets past it; the host still wants the password proved to itself.
  for (const [name, typed, useServerValue, proved] of [
    ['the right password', 'host-pass-1', false, true],
    ["the server's own value and no password", '', true, false],
    ["a guess the server was made to accept", 'guess-pass-1', true, false],
  ]) {
    test(`unattended session with ${name}: ${proved ? 'picture after the proof' : 'refused on both sides'}`, async () => {
      const host = await device({ shell: true });
      await host.page.evaluate(() => (location.hash = '#/settings'));
      await host.page.getByTestId('tab-security').click();
      await host.page.getByTestId('unattended').click();
      await host.page.getByTestId('unattended-password').fill('host-pass-1');
      const registered = await host.page.waitForFunction(() => window.__wsSent.map((m) => JSON.parse(m))
        .filter((m) => m.type === 'register' && m.password).at(-1)?.password, null, { timeout: WAIT });
      const serverValue = await registered.jsonValue();
      assert.match(serverValue, /^[0-9a-f]{64}$/, 'the server hears a derived value');
      assert.ok(!(await host.page.evaluate(() => window.__wsSent.join('\n'))).includes('host-pass-1'));
      await host.page.evaluate(() => (location.hash = '#/'));

      const viewer = await device();
      if (useServerValue) {
        await viewer.page.evaluate((value) => {
          const send = WebSocket.prototype.send;
          WebSocket.prototype.send = function (d) {
            const m = typeof d === 'string' && d.includes('"type":"connect_request"') ? JSON.parse(d) : null;
            return send.call(this, m ? JSON.stringify({ ...m, password: value }) : d);
          };
        }, serverValue);
      }
      await viewer.page.getByTestId('remote-id').fill(host.id);
      if (typed) await viewer.page.getByTestId('remote-password').fill(typed);
      await viewer.page.getByTestId('connect-button').click();
      await toast(host.page, '무인 접속');
      if (proved) {
        await waitForVideo(viewer.page);
        const results = (await host.page.evaluate(() => window.__dcSent))
          .filter((x) => x.label === 'unattended-proof').map((x) => JSON.parse(x.data));
        assert.deepEqual(results.map((m) => m.type), ['auth-challenge', 'auth-result']);
        assert.equal(results[1].ok, true);
        // A new connection (the old one was lost) has new fingerprints: it is proved anew.
        await host.page.evaluate(() => window.__pcs.at(-1).close());
        await viewer.page.waitForFunction(() => window.__pcs.length >= 2 && window.__pcs.at(-1).connectionState === 'connected', null, { timeout: WAIT });
        await host.page.waitForFunction(() => window.__dcSent.filter((x) => x.label === 'unattended-proof'
          && x.data.includes('"auth-result"') && x.data.includes('"ok":true')).length >= 2, null, { timeout: WAIT });
        await waitForVideo(viewer.page);
      } else {
        await toast(host.page, '무인 접속 거부', '비밀번호 확인에 실패해 세션을 종료했습니다');
        await toast(viewer.page, '연결 끊김', '비밀번호 확인에 실패해 세션을 종료했습니다');
        await viewer.page.waitForURL(/#\/$/, { timeout: WAIT });
        // The host's picture never went on its sender, and it told the viewer why it ended.
        assert.deepEqual(await host.page.evaluate(() => window.__pcs.flatMap((pc) => pc.getSenders().map((x) => x.track))),
          [null]);
        const results = (await host.page.evaluate(() => window.__dcSent))
          .filter((x) => x.label === 'unattended-proof').map((x) => JSON.parse(x.data));
        assert.deepEqual(results.map((m) => [m.type, m.ok]), [['auth-challenge', undefined], ['auth-result', false]]);
      }
      await closeDevices(host, viewer);
    });
  }

  test('clipboard text both ways without echo; with clipboardSync off nothing leaves and nothing is applied', async () => {
    const host = await device({ shell: true });
    const viewer = await device();
    await startSession(host, viewer);
    const sentTexts = (page) => page.evaluate(() => window.__dcSent.filter((m) => typeof m.data === 'string' && m.data.includes('"clipboard-text"')).map((m) => JSON.parse(m.data).text));
    const reads = async () => (await bridgeCalls(host.page, 'platform.clipboard.read_text')).length;

    await viewer.page.evaluate(() => navigator.clipboard.writeText('뷰어에서 복사'));
    await waitForBridge(host.page, 'platform.clipboard.write_text', { text: '뷰어에서 복사' });
    await host.page.evaluate(() => (window.__clip.text = 'host copy 1'));
    await viewer.page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'host copy 1', null, { timeout: WAIT, polling: 200 });
    // Two more polls on each side: still nothing echoed.
    const r0 = await reads();
    await host.page.waitForFunction((n) => window.__bridgeLog.filter((x) => x.command === 'platform.clipboard.read_text').length >= n + 2, r0, { timeout: WAIT });
    assert.deepEqual(await sentTexts(viewer.page), ['뷰어에서 복사']);
    assert.deepEqual(await sentTexts(host.page), ['host copy 1']);

    // The host turns clipboard sync off: its clipboard is no longer read, a received text is not applied.
    await host.page.evaluate(() => (location.hash = '#/settings'));
    await host.page.getByTestId('tab-display').click();
    await host.page.getByTestId('clipsync').click();
    assert.equal(await host.page.getByTestId('clipsync').getAttribute('aria-checked'), 'false');
    const readsAtOff = await reads();
    await host.page.evaluate(() => (window.__clip.text = 'host secret'));
    await viewer.page.evaluate(() => navigator.clipboard.writeText('viewer copy 2'));
    await host.page.waitForFunction(() => window.__dcRecv.some((m) => typeof m.data === 'string' && m.data.includes('viewer copy 2')), null, { timeout: WAIT });
    // Long enough for three polls and a keep-alive of the host.
    const pings = await host.page.evaluate(() => window.__dcSent.filter((m) => m.data === '{"type":"ping"}').length);
    await host.page.waitForFunction((n) => window.__dcSent.filter((m) => m.data === '{"type":"ping"}').length > n, pings, { timeout: WAIT });
    assert.equal(await reads(), readsAtOff);
    assert.equal(await host.page.evaluate(() => window.__clip.text), 'host secret');
    assert.deepEqual(await sentTexts(host.page), ['host copy 1']);
    await closeDevices(host, viewer);
  });

  test('rights: a view-only viewer that sends anyway reaches nothing on the host; a withdrawn right stops the next message', async () => {
    const host = await device({ shell: true });
    const viewer = await device();
    const h = host.page;
    const v = viewer.page;
    // What reached the host's app side: input, clipboard writes, kept files, questions about files.
    const reached = async () => ({
      input: (await injected(host)).length,
      clipboard: (await bridgeCalls(h, 'platform.clipboard.write_text')).map((a) => a.text),
      files: (await bridgeCalls(h, 'clipboard_receive_file')).length,
      offers: await h.getByTestId('file-offer').count(),
    });
    // The viewer's page ignores its own screen and sends on the host's channels itself: JSON and
    // compact input, keys on the key channel, clipboard text, and a file on a channel of its own
    // (the host's answer to it lands in window.__fileAnswers). Resolves once the host's page has
    // received every one of these messages (the unordered channel may reorder them).
    const attack = async (n) => {
      await v.evaluate(async (n) => {
        const open = (label) => window.__channels.filter((c) => c.label === label && c.readyState === 'open').at(-1);
        open('input').send(JSON.stringify({ eventType: 'mousemove', nx: 0.5, ny: 0.5, x: n, y: n }));
        open('input').send(new Uint8Array([3, n]));
        open('input-keys').send(JSON.stringify({ eventType: 'keydown', key: `F${n}`, code: `F${n}` }));
        open('input-keys').send(JSON.stringify({ eventType: 'keyup', key: `F${n}`, code: `F${n}` }));
        open('input').send(JSON.stringify({ type: 'clipboard-text', text: `viewer text ${n}` }));
        const ch = window.__pcs.at(-1).createDataChannel('file-transfer', { ordered: true });
        ch.binaryType = 'arraybuffer';
        window.__fileAnswers ??= {};
        ch.onmessage = (e) => (window.__fileAnswers[n] = JSON.parse(e.data));
        await new Promise((r) => (ch.onopen = r));
        const bytes = new Uint8Array([1, 2, 3]);
        const sha256 = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
        ch.send(JSON.stringify({ type: 'file-start', transferId: `t-${n}`, fileName: 'x.bin', size: 3, totalChunks: 1, sha256, chunkBytes: 65536 }));
        ch.send(bytes);
      }, n);
      await h.waitForFunction((n) => {
        const text = (t) => window.__dcRecv.some((m) => typeof m.data === 'string' && m.data.includes(t));
        const binary = window.__dcRecv.some((m) => m.data.binary?.[0] === 3 && m.data.binary[1] === n);
        return binary && text(`"x":${n},`) && text(`"keyup","key":"F${n}"`) && text(`viewer text ${n}`);
      }, n, { timeout: WAIT });
    };
    const fileAnswer = async (n) => (await v.waitForFunction((n) => window.__fileAnswers?.[n], n, { timeout: WAIT })).jsonValue();

    // The host's user grants the picture only.
    await v.evaluate(() => (location.hash = '#/'));
    await v.getByTestId('remote-id').fill(host.id);
    await v.getByTestId('connect-button').click();
    const dialog = h.getByRole('dialog');
    for (const right of ['control', 'clipboard', 'files']) await dialog.getByTestId(`request-rights-${right}`).click({ timeout: WAIT });
    await dialog.getByTestId('request-rights-view-only').waitFor();
    await dialog.getByRole('button', { name: '수락' }).click();
    await v.waitForURL(/#\/viewer$/, { timeout: WAIT });
    await waitForVideo(v);
    // The viewer shows what it was given; its file buttons are off.
    await v.getByTestId('viewer-rights').filter({ hasText: /^보기 전용$/ }).waitFor({ timeout: WAIT });
    await v.getByRole('button', { name: '파일' }).click();
    assert.equal(await v.getByTestId('file-pick').isDisabled(), true);
    await h.getByTestId('host-rights-view-only').waitFor();

    await attack(1);
    assert.deepEqual(await reached(), { input: 0, clipboard: [], files: 0, offers: 0 });
    assert.deepEqual(await fileAnswer(1), { type: 'file-ack', transferId: 't-1', ok: false, error: '호스트가 파일 전송을 허용하지 않았습니다' });
    await h.getByTestId('host-end').click();
    await v.waitForURL(/#\/$/, { timeout: WAIT });

    // Everything granted (the dialog's default): the same messages arrive.
    await startSession(host, viewer);
    await v.getByTestId('viewer-rights').filter({ hasText: '원격 제어 · 클립보드 · 파일 전송' }).waitFor({ timeout: WAIT });
    await attack(2);
    await h.getByTestId('file-offer').filter({ hasText: 'x.bin' }).waitFor({ timeout: WAIT });
    await h.getByTestId('file-offer-accept').click();
    assert.deepEqual(await fileAnswer(2), { type: 'file-ack', transferId: 't-2', ok: true });
    await waitForBridge(h, 'platform.clipboard.write_text', { text: 'viewer text 2' });
    const before = await reached();
    assert.equal(before.input, 4);
    assert.equal(before.files, 1);

    // The host's user withdraws control, then the clipboard: the viewer is told, and the next
    // message needing the right reaches nothing.
    await h.getByTestId('host-withdraw-control').click();
    await v.getByTestId('viewer-rights').filter({ hasText: '보기 전용 · 클립보드 · 파일 전송' }).waitFor({ timeout: WAIT });
    await h.getByTestId('host-withdraw-clipboard').click();
    await v.getByTestId('viewer-rights').filter({ hasText: /^보기 전용 · 파일 전송$/ }).waitFor({ timeout: WAIT });
    await attack(3);
    const after = await reached();
    assert.equal(after.input, before.input);
    assert.deepEqual(after.clipboard, before.clipboard);
    // Files are still granted: this one is asked about, as before.
    await h.getByTestId('file-offer').filter({ hasText: 'x.bin' }).waitFor({ timeout: WAIT });
    await closeDevices(host, viewer);
  });

  test('files: 5 MB byte-identical both ways and an empty file, on their own reliable channel', async () => {
    const host = await device({ shell: true });
    const viewer = await device();
    await startSession(host, viewer);
    const big = randomBytes(5 * 1024 * 1024);
    await viewer.page.getByRole('button', { name: '파일' }).click();
    await viewer.page.getByText('전송 기록이 없습니다').waitFor();
    await viewer.page.getByTestId('file-picker').setInputFiles([
      { name: 'big.bin', mimeType: 'application/octet-stream', buffer: big },
      { name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) },
    ]);
    // The host is asked first; "always" takes every later file of this session without asking.
    await host.page.getByTestId('file-offer').filter({ hasText: 'big.bin' }).waitFor({ timeout: WAIT });
    await host.page.getByTestId('file-offer-always').click();
    await waitForBridge(host.page, 'clipboard_receive_file', { fileName: 'empty.txt' });
    assert.equal(await host.page.getByTestId('file-offer').count(), 0);
    const received = await bridgeCalls(host.page, 'clipboard_receive_file');
    assert.deepEqual(received.map((r) => r.fileName), ['big.bin', 'empty.txt']);
    assert.ok(received[0].data === big.toString('base64'), 'big.bin arrives byte for byte');
    assert.equal(received[1].data, '');
    await viewer.page.getByTestId('file-row').filter({ hasText: 'big.bin' }).filter({ has: viewer.page.locator('svg') }).waitFor();
    await waitForBridge(host.page, 'notify', { title: '파일 수신 완료', message: 'big.bin — Ctrl+V로 붙여넣기' });
    await viewer.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    const labels = await viewer.page.evaluate(() => window.__channels.map((c) => c.label));
    assert.equal(labels.filter((l) => l === 'file-transfer').length, 2);

    // Host to viewer: a file copied on the host travels by itself; the viewer refuses it, and the
    // host hears why.
    await host.page.evaluate(() => (window.__clip.file = { name: 'unwanted.txt', data: 'aGk=', size: 2 }));
    await viewer.page.getByTestId('file-offer').filter({ hasText: 'unwanted.txt' }).waitFor({ timeout: WAIT });
    await viewer.page.getByTestId('file-offer-refuse').click();
    await toast(host.page, '전송 실패', 'unwanted.txt: 상대방이 파일 수신을 거부했습니다');
    // The next one the viewer accepts, and the browser downloads it.
    const other = randomBytes(5 * 1024 * 1024 + 123);
    const download = viewer.page.waitForEvent('download', { timeout: 60_000 });
    await host.page.evaluate((data) => (window.__clip.file = { name: 'from-host.bin', data, size: 5 * 1024 * 1024 + 123 }), other.toString('base64'));
    await viewer.page.getByTestId('file-offer').filter({ hasText: 'from-host.bin' }).waitFor({ timeout: WAIT });
    await viewer.page.getByTestId('file-offer-accept').click();
    const d = await download;
    assert.equal(d.suggestedFilename(), 'from-host.bin');
    const got = readFileSync(await d.path());
    assert.equal(createHash('sha256').update(got).digest('hex'), createHash('sha256').update(other).digest('hex'));
    await viewer.page.getByTestId('file-row').filter({ hasText: 'from-host.bin' }).filter({ hasText: '↓' }).waitFor();
    await closeDevices(host, viewer);
  });

  test('file offers with 20 000-character names: one dialog at a time, on screen, and the banner\'s stop button stays usable', async () => {
    const host = await device({ shell: true });
    const viewer = await device();
    await startSession(host, viewer);
    const names = ['a', 'b', 'c'].map((c) => `${c.repeat(19_996)}.txt`);
    await viewer.page.getByRole('button', { name: '파일' }).click();
    await viewer.page.getByTestId('file-picker').setInputFiles(names.map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from('x') })));
    const h = host.page;
    await h.getByTestId('file-offer').waitFor({ timeout: WAIT });
    assert.equal(await h.getByTestId('file-offer').count(), 1, 'the offers queue');
    const { width, height } = h.viewportSize();
    for (const id of ['file-offer', 'file-offer-refuse', 'file-offer-always', 'file-offer-accept']) {
      const box = await h.getByTestId(id).boundingBox();
      const inside = box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height;
      assert.ok(inside, `${id} within ${width}×${height}: ${JSON.stringify(box)}`);
    }
    // The name is cut on screen and whole in its tooltip, as the receiver keeps it (200 bytes at most).
    const shown = h.getByTestId('file-offer-name');
    assert.equal(await shown.getAttribute('title'), names[0].slice(0, 200));
    assert.ok(await shown.evaluate((e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === 'ellipsis'));
    // Nothing lies over the stop button: a click at its centre reaches it, and ends the session.
    const stop = h.getByTestId('host-end');
    const hit = await stop.evaluate((b) => {
      const r = b.getBoundingClientRect();
      return b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
    });
    assert.ok(hit, 'the stop button is not covered');
    await stop.click({ timeout: 2000 });
    await h.getByTestId('host-session-banner').waitFor({ state: 'detached', timeout: WAIT });
    await h.getByTestId('file-offer').waitFor({ state: 'detached', timeout: WAIT });
    await closeDevices(host, viewer);
  });

  test('a lost connection: the viewer asks again and the host offers anew; then the host leaves', async () => {
    const host = await device({ shell: true });
    const viewer = await device();
    await startSession(host, viewer);
    await host.page.evaluate(() => window.__pcs.at(-1).close());
    await toast(viewer.page, '연결 끊김');
    await toast(viewer.page, '재연결 중...', '시도 1/3');
    await viewer.page.waitForFunction((id) => window.__wsSent.some((m) => m.includes('"screen_request"') && m.includes(id)), host.id, { timeout: WAIT });
    // A new connection, offered by the host. (A viewer starved of the processor for seconds
    // may rightly ask once more, so the count is not fixed.)
    await viewer.page.waitForFunction(() => window.__pcs.length >= 2 && window.__pcs.at(-1).connectionState === 'connected', null, { timeout: WAIT });
    assert.ok((await host.page.evaluate(() => window.__pcs.length)) >= 2, 'the host made a new connection');

    await host.context.close();
    await toast(viewer.page, '연결 종료됨', '상대방이 접속을 종료했습니다');
    await viewer.page.waitForFunction(() => window.__pcs.at(-1).connectionState === 'closed', null, { timeout: WAIT });
    await closeDevices(viewer);
  });

  test('relay only: a session through coturn with credentials from the server', async () => {
    const secret = randomBytes(16).toString('hex');
    const turn = await startCoturn(secret);
    const relayServer = await startServer(['--turn-urls', turn.url], { VELTRUN_SERVER_TURN_SECRET: secret });
    try {
      const host = await device({ shell: true, forceRelay: true, server: relayServer });
      const viewer = await device({ forceRelay: true, server: relayServer });
      await startSession(host, viewer);
      for (const d of [host, viewer]) {
        const pair = await selectedPair(d.page);
        assert.equal(pair.local, 'relay');
        assert.deepEqual(pair.turn, [turn.url]);
      }
      await closeDevices(host, viewer);
    } finally {
      await stopProcess(relayServer.proc);
      await turn.stop();
    }
  });

  test('low-latency channel: the host encodes H.264 with WebCodecs, the viewer draws it on its canvas', async () => {
    const host = await device({ shell: true, storage: { 'vtr.lowLatency': '1' } });
    const viewer = await device();
    await startSession(host, viewer, { video: false });
    await viewer.page.waitForFunction(() => {
      const c = document.querySelector('[data-testid=lowlat-canvas]');
      return c && getComputedStyle(c).display !== 'none' && c.width === 1920 && c.height === 1080;
    }, null, { timeout: WAIT });
    assert.equal(await viewer.page.getByTestId('remote-video').evaluate((v) => getComputedStyle(v).display), 'none');
    const kinds = await viewer.page.evaluate(() => window.__channels.map((c) => c.label));
    assert.ok(kinds.includes('lowlat-video'));
    // Input now maps onto the canvas.
    const box = await viewer.page.getByTestId('lowlat-canvas').boundingBox();
    await viewer.page.mouse.click(box.x + box.width / 4, box.y + box.height / 4);
    await waitForBridge(host.page, 'inject_input', { data: { eventType: 'mouseup', button: 0 } });
    const down = (await bridgeCalls(host.page, 'inject_input')).map((a) => a.data).find((e) => e.eventType === 'mousedown');
    assert.ok(Math.abs(down.nx - 0.25) < 0.02 && Math.abs(down.ny - 0.25) < 0.02, JSON.stringify(down));
    await host.page.evaluate(() => (location.hash = '#/settings'));
    await host.page.getByTestId('tab-display').click();
    await host.page.getByText('✅ 가동 중 — WebCodecs로 직접 디코딩 중').waitFor({ timeout: WAIT });
    await closeDevices(host, viewer);
  });
  test('low-latency viewer: recorded H.264 chunks, a key-frame request first, then 720p and 1080p on the canvas', async () => {
    const viewer = await device();
    const hostCtx = await browser.newContext();
    await hostCtx.grantPermissions(['camera', 'microphone'], { origin: server.url });
    const hostPage = await hostCtx.newPage();
    hostPage.on('console', (m) => consoleLines.push(`[fake host] ${m.text()}`));
    await hostPage.goto(`${server.url}/healthz`);
    const hostId = '7' + String(Math.floor(Math.random() * 1e8)).padStart(8, '0');
    await hostPage.evaluate(fakeLowLatencyHost, { wsUrl: `ws://127.0.0.1:${server.port}/ws`, id: hostId });

    await viewer.page.getByTestId('remote-id').fill(hostId);
    await viewer.page.getByTestId('connect-button').click();
    await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
    const canvas = (w, h) => viewer.page.waitForFunction(([cw, ch]) => {
      const c = document.querySelector('[data-testid=lowlat-canvas]');
      return c && getComputedStyle(c).display !== 'none' && c.width === cw && c.height === ch;
    }, [w, h], { timeout: WAIT });
    await hostPage.waitForFunction(() => window.__fakeHost.state === 'small-sent', null, { timeout: WAIT });
    await canvas(1280, 720);
    // The viewer asked for a key frame while it had only delta chunks (the rate limit is unit-tested).
    assert.ok((await hostPage.evaluate(() => window.__fakeHost.needKeyframe)) >= 1);
    // A picture was drawn: the canvas is not black.
    const lit = await viewer.page.getByTestId('lowlat-canvas').evaluate((c) => {
      const d = c.getContext('2d').getImageData(640, 360, 1, 1).data;
      return d[0] + d[1] + d[2];
    });
    assert.ok(lit > 60, `pixel sum ${lit}`);
    await hostPage.evaluate(() => window.__fakeHost.sendLarge());
    await canvas(1920, 1080);
    await viewer.page.getByText('원격 화면 연결 중...').waitFor({ state: 'detached' });
    await hostCtx.close();
    await closeDevices(viewer);
  });
});
