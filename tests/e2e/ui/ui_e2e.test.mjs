// End-to-end test of the web UI against the real signaling server, in headless Chromium.
// Each device is its own browser context (own local storage and key store), loading the UI that
// the server itself serves, so the pages use the "same origin" signaling endpoint.
//
// Environment: VELTRUN_SERVER_BIN (the veltrun-server executable, with the UI embedded),
// VELTRUN_UI_DIR (ui/, for playwright-core), VELTRUN_CHROMIUM (default /usr/bin/chromium),
// VELTRUN_E2E_ARTIFACTS (screenshots; default a temporary directory).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer as startSharedServer, stopProcess } from '../support/server.mjs';

const serverBin = process.env.VELTRUN_SERVER_BIN;
const uiDir = process.env.VELTRUN_UI_DIR;
if (!serverBin || !uiDir) throw new Error('set VELTRUN_SERVER_BIN and VELTRUN_UI_DIR');
const { chromium } = createRequire(join(uiDir, 'package.json'))('playwright-core');
const artifacts = process.env.VELTRUN_E2E_ARTIFACTS || mkdtempSync(join(tmpdir(), 'veltrun-ui-e2e-'));
mkdirSync(artifacts, { recursive: true });

const WAIT = 15_000;

// --- the signaling server -------------------------------------------------------------------

function startServer(args = []) {
  return startSharedServer(args, { wait: WAIT });
}

function stopServer(server) {
  return stopProcess(server.proc);
}

// --- devices ----------------------------------------------------------------------------------

let browser;
const pageErrors = [];

async function openDevice(server, { clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'ko-KR' });
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  if (clock) await page.clock.install();
  await page.goto(`${server.url}/`);
  await online(page);
  const id = (await page.getByTestId('my-id').textContent()).replace(/\s/g, '');
  return { context, page, id };
}

const online = (page) => page.getByTestId('server-pill').filter({ hasText: '온라인' }).waitFor({ timeout: WAIT });

function toast(page, title, message) {
  let loc = page.locator('[role=status]').filter({ hasText: title });
  if (message !== undefined) loc = loc.filter({ hasText: message });
  return loc.first();
}

async function expectToast(page, title, message) {
  await toast(page, title, message).waitFor({ timeout: WAIT });
}

async function closeToasts(page) {
  const close = page.locator('[role=status] button[aria-label=close]');
  while ((await close.count()) > 0) await close.first().click({ timeout: 1000 }).catch(() => {});
}

async function requestConnection(viewer, hostId, password = '') {
  const { page } = viewer;
  await page.evaluate(() => (location.hash = '#/'));
  await page.getByTestId('remote-id').fill(hostId);
  if (password) await page.getByTestId('remote-password').fill(password);
  await page.getByTestId('connect-button').click();
}

async function acceptedSession(server) {
  const host = await openDevice(server);
  const viewer = await openDevice(server);
  await requestConnection(viewer, host.id);
  await host.page.getByRole('dialog').waitFor({ timeout: WAIT });
  await host.page.getByRole('button', { name: '수락' }).click();
  await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
  await host.page.getByTestId('host-banner').waitFor({ timeout: WAIT });
  return { host, viewer };
}

const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`) });

// --- tests --------------------------------------------------------------------------------------

let server;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.VELTRUN_CHROMIUM || '/usr/bin/chromium',
    // A host now captures its screen on acceptance: answer the capture prompt at once (the capture
    // then fails without a display), as an open prompt would stall the headless page.
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--use-fake-ui-for-media-stream'],
  });
  server = await startServer(['--port', '0']);
});

after(async () => {
  await browser?.close();
  if (server) await stopServer(server);
  console.log(`screenshots: ${artifacts}`);
  assert.deepEqual(pageErrors, [], 'no uncaught page errors');
});

describe('web UI against the signaling server', () => {
  it('registers, keeps its identity across reloads and stores no secret in clear text', async () => {
    const a = await openDevice(server);
    // The toast goes after a few seconds: look for it before the second device takes its time.
    await expectToast(a.page, '서버 연결됨', `ID: ${a.id}`);
    await a.page.getByText('서버 연결됨', { exact: true }).first().waitFor();
    const b = await openDevice(server);
    assert.match(a.id, /^\d{9}$/);
    assert.notEqual(a.id, b.id);
    assert.equal(await a.page.locator('#boot-splash').count(), 0, 'splash removed after mount');
    assert.equal(await a.page.title(), 'Veltrun - Remote Desktop');
    const interactive = await a.page.evaluate(() => performance.getEntriesByName('veltrun:interactive')[0]?.startTime);
    console.log(`navigation to interactive: ${Math.round(interactive)} ms`);
    await shot(a.page, 'home');

    await a.page.getByTestId('password-field').locator('xpath=following-sibling::button[1]').click();
    const password = (await a.page.getByTestId('password-field').textContent()).trim();
    assert.match(password, /^[a-z2-9]{8}$/);
    const stored = await a.page.evaluate(() => localStorage.getItem('veltrun-state'));
    assert.ok(stored.includes(a.id.slice(0, 3)), 'record holds the id');
    assert.ok(!stored.includes(password), 'record does not hold the password in clear text');

    await a.page.reload();
    await online(a.page);
    assert.equal((await a.page.getByTestId('my-id').textContent()).replace(/\s/g, ''), a.id);
    await a.page.getByTestId('password-field').locator('xpath=following-sibling::button[1]').click();
    assert.equal((await a.page.getByTestId('password-field').textContent()).trim(), password);
    await a.context.close();
    await b.context.close();
  });

  it('a plain-text record under the legacy key is migrated and sealed', async () => {
    const d = await openDevice(server);
    await d.page.evaluate(() => {
      localStorage.removeItem('veltrun-state');
      localStorage.setItem('palomark-dido-state', JSON.stringify({
        myId: '314 159 265', myPassword: 'legacy23', settings: { displayQuality: 'low' },
        recentPeers: [{ id: '271828182', name: 'Old Desk', platform: 'Windows', lastSeen: '어제', online: false, favorite: false }],
      }));
    });
    await d.page.reload();
    await online(d.page);
    assert.equal(await d.page.getByTestId('my-id').textContent(), '314 159 265');
    await d.page.getByText('Old Desk').waitFor();
    const keys = await d.page.evaluate(() => ({ legacy: localStorage.getItem('palomark-dido-state'), now: localStorage.getItem('veltrun-state') }));
    assert.equal(keys.legacy, null);
    assert.ok(!keys.now.includes('legacy23'));
    await d.page.getByTestId('password-field').locator('xpath=following-sibling::button[1]').click();
    assert.equal((await d.page.getByTestId('password-field').textContent()).trim(), 'legacy23');
    await d.context.close();
  });

  it('request, accept, end; the same viewer is accepted again without asking', async () => {
    const host = await openDevice(server);
    const viewer = await openDevice(server);
    await requestConnection(viewer, host.id);
    await expectToast(viewer.page, '연결 요청 중...', '상대방 응답 대기');
    const dialog = host.page.getByRole('dialog');
    await dialog.waitFor({ timeout: WAIT });
    await dialog.getByText('원격 접속 요청').waitFor();
    await dialog.getByText(`ID: ${viewer.id.slice(0, 3)} ${viewer.id.slice(3, 6)} ${viewer.id.slice(6)}`).waitFor();
    await dialog.getByText('Linux PC').waitFor();
    await shot(host.page, 'request-dialog');
    await dialog.getByRole('button', { name: '수락' }).click();

    await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
    await viewer.page.getByText('원격 화면 연결 중...').waitFor();
    await shot(viewer.page, 'viewer');
    await host.page.getByTestId('host-banner').waitFor({ timeout: WAIT });
    await host.page.getByTestId('status-card').getByText('원격 접속 중').waitFor();
    await shot(host.page, 'host-in-session');

    await viewer.page.getByRole('button', { name: '종료', exact: true }).click();
    await viewer.page.waitForURL(/#\/$/, { timeout: WAIT });
    await expectToast(host.page, '연결 종료됨', '상대방이 접속을 종료했습니다');
    await host.page.getByTestId('host-banner').waitFor({ state: 'detached', timeout: WAIT });
    await viewer.page.getByTestId('recent-row').filter({ hasText: host.id }).waitFor();

    // Accepted by hand a moment ago: the next request goes through on its own.
    await viewer.page.getByTestId('recent-row').filter({ hasText: host.id }).click();
    await expectToast(host.page, '자동 수락', 'Linux PC (5분 내 재접속)');
    await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
    assert.equal(await host.page.getByRole('dialog').count(), 0);
    await host.context.close();
    await viewer.context.close();
  });

  it('refusal reaches the viewer', async () => {
    const host = await openDevice(server);
    const viewer = await openDevice(server);
    await requestConnection(viewer, host.id);
    await host.page.getByRole('dialog').getByRole('button', { name: '거절' }).click({ timeout: WAIT });
    await expectToast(viewer.page, '거절됨', '상대방이 연결을 거절했습니다');
    assert.equal((await viewer.page.getByTestId('connect-button').textContent()).trim(), '접속하기');
    await host.context.close();
    await viewer.context.close();
  });

  it('an unanswered dialog refuses by itself after 30 s', async () => {
    const host = await openDevice(server, { clock: true });
    const viewer = await openDevice(server);
    await requestConnection(viewer, host.id);
    await host.page.getByTestId('countdown').filter({ hasText: '30s' }).waitFor({ timeout: WAIT });
    await host.page.clock.runFor(10_000);
    await host.page.getByTestId('countdown').filter({ hasText: '20s' }).waitFor();
    await host.page.clock.runFor(20_000);
    await host.page.getByRole('dialog').waitFor({ state: 'detached', timeout: WAIT });
    await expectToast(viewer.page, '거절됨', '상대방이 연결을 거절했습니다');
    await host.context.close();
    await viewer.context.close();
  });

  it('a host that never answers: the viewer gets the server timeout', async () => {
    const quick = await startServer(['--port', '0', '--connect-timeout', '2s']);
    try {
      const host = await openDevice(quick);
      const viewer = await openDevice(quick);
      await requestConnection(viewer, host.id);
      await host.page.getByRole('dialog').waitFor({ timeout: WAIT });
      await expectToast(viewer.page, '시간 초과', '응답이 없습니다');
      await host.context.close();
      await viewer.context.close();
    } finally {
      await stopServer(quick);
    }
  });

  it('unattended password connects without the dialog; a wrong one is refused; offline target', async () => {
    const host = await openDevice(server);
    await host.page.evaluate(() => (location.hash = '#/settings'));
    await host.page.getByTestId('tab-security').click();
    await host.page.getByTestId('unattended').click();
    // The new password is registered once typing pauses; its confirmation raises a fresh toast.
    await closeToasts(host.page);
    await host.page.getByTestId('unattended-password').fill('e2e-pass-1');
    await expectToast(host.page, '서버 연결됨', `ID: ${host.id}`);
    await shot(host.page, 'settings-security');

    const viewer = await openDevice(server);
    await requestConnection(viewer, host.id, 'e2e-pass-1');
    await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
    await expectToast(host.page, '무인 접속', 'Linux PC 연결됨');
    assert.equal(await host.page.getByRole('dialog').count(), 0);

    const stranger = await openDevice(server);
    await requestConnection(stranger, host.id, 'wrong-pass');
    await expectToast(stranger.page, '연결 실패', '비밀번호가 올바르지 않습니다');

    await requestConnection(stranger, '999999999');
    await expectToast(stranger.page, '연결 실패', '상대방이 오프라인입니다');
    for (const d of [host, viewer, stranger]) await d.context.close();
  });

  it("the home card's password is the unattended one: used to connect; a regenerated one revokes it", async () => {
    const host = await openDevice(server);
    const field = host.page.getByTestId('password-field');
    await field.locator('xpath=following-sibling::button[1]').click();
    const password = (await field.textContent()).trim();
    await host.page.getByTestId('unattended-off').waitFor();
    await closeToasts(host.page);
    await host.page.getByTestId('home-unattended-on').click();
    await expectToast(host.page, '서버 연결됨', `ID: ${host.id}`);
    await host.page.evaluate(() => (location.hash = '#/settings'));
    await host.page.getByTestId('tab-security').click();
    assert.equal(await host.page.getByTestId('unattended-password').inputValue(), password, 'Settings shows the same value');
    await host.page.evaluate(() => (location.hash = '#/'));

    const viewer = await openDevice(server);
    await requestConnection(viewer, host.id, password);
    await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
    await expectToast(host.page, '무인 접속', 'Linux PC 연결됨');
    await viewer.context.close();

    await closeToasts(host.page);
    await host.page.getByTitle('비밀번호 재생성').click();
    await expectToast(host.page, '서버 연결됨', `ID: ${host.id}`);
    assert.notEqual((await field.textContent()).trim(), password);
    const stranger = await openDevice(server);
    await requestConnection(stranger, host.id, password);
    await expectToast(stranger.page, '연결 실패', '비밀번호가 올바르지 않습니다');
    for (const d of [host, stranger]) await d.context.close();
  });

  it('chat: an image arrives re-encoded at 1200 × 900, an oversized file is refused', async () => {
    const { host, viewer } = await acceptedSession(server);
    await host.page.getByRole('button', { name: '채팅' }).click();
    await host.page.getByText('메시지를 입력하세요 — 이미지/파일은 붙여넣기, 끌어 놓기, 또는 📎 버튼').waitFor();

    const png = await host.page.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = 4000;
      c.height = 3000;
      const g = c.getContext('2d');
      const grad = g.createLinearGradient(0, 0, 4000, 3000);
      grad.addColorStop(0, '#2563eb');
      grad.addColorStop(1, '#f59e0b');
      g.fillStyle = grad;
      g.fillRect(0, 0, 4000, 3000);
      const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
      const buf = new Uint8Array(await blob.arrayBuffer());
      let s = '';
      for (let i = 0; i < buf.length; i += 0x8000) s += String.fromCharCode(...buf.subarray(i, i + 0x8000));
      return btoa(s);
    });
    await host.page.getByTestId('chat-file').setInputFiles({ name: 'photo.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    await host.page.getByTestId('chat-attachment-preview').waitFor();
    await host.page.getByTestId('chat-input').fill('사진 보냅니다');
    await host.page.getByTestId('chat-input').press('Enter');
    await host.page.getByTestId('chat-local').filter({ hasText: '사진 보냅니다' }).waitFor();

    await host.page.getByTestId('chat-file').setInputFiles({ name: 'big.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(600_000) });
    await expectToast(host.page, '첨부 실패', '파일이 너무 큽니다 (586 KB) — 500 KB 이하만 채팅 첨부 가능');
    await shot(host.page, 'chat-host');

    // The viewer reads it from the main layout's chat view.
    await viewer.page.evaluate(() => (location.hash = '#/'));
    await viewer.page.getByTestId('unread-badge').filter({ hasText: '1' }).waitFor({ timeout: WAIT });
    await viewer.page.getByTestId('chat-preview').filter({ hasText: '📷 이미지' }).waitFor();
    await viewer.page.getByRole('button', { name: '채팅' }).click();
    const img = viewer.page.getByTestId('chat-image');
    await img.waitFor({ timeout: WAIT });
    await viewer.page.waitForFunction(() => document.querySelector('[data-testid=chat-image]')?.complete);
    const size = await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]);
    assert.deepEqual(size, [1200, 900]);
    await viewer.page.getByTestId('chat-remote').filter({ hasText: '사진 보냅니다' }).waitFor();
    await shot(viewer.page, 'chat-viewer');
    await host.context.close();
    await viewer.context.close();
  });

  it('address book: add, refuse a short id, search and filter by group', async () => {
    const d = await openDevice(server);
    await d.page.getByRole('button', { name: '주소록' }).click();
    await d.page.getByText('주소록이 비어있습니다. 장치를 추가하세요.').waitFor();
    const add = async (id, name, group) => {
      await d.page.getByRole('button', { name: '추가' }).click();
      await d.page.getByTestId('ab-id').fill(id);
      await d.page.getByTestId('ab-name').fill(name);
      if (group) await d.page.getByTestId('ab-group').fill(group);
      await d.page.getByRole('button', { name: '저장' }).click();
    };
    await add('123-456-789', 'Office PC', '회사');
    await add('987 654 321', 'Home NAS');
    await add('123-456-78', 'Too Short');
    await d.page.getByTestId('ab-count').filter({ hasText: '2개' }).waitFor();
    assert.equal(await d.page.getByText('Too Short').count(), 0);
    assert.deepEqual(await d.page.getByTestId('ab-chip').allTextContents(), ['전체', '회사', '기본']);
    await shot(d.page, 'address-book');

    await d.page.getByTestId('ab-search').fill('654 3');
    await d.page.getByTestId('ab-count').filter({ hasText: '1개' }).waitFor();
    await d.page.getByTestId('ab-entry').filter({ hasText: 'Home NAS' }).waitFor();
    await d.page.getByTestId('ab-search').fill('nothing-like-this');
    await d.page.getByText('검색 결과가 없습니다.').waitFor();
    await d.page.getByTestId('ab-search').fill('');
    await d.page.getByTestId('ab-chip').filter({ hasText: '회사' }).click();
    await d.page.getByTestId('ab-count').filter({ hasText: '1개' }).waitFor();

    await d.page.reload();
    await d.page.getByTestId('ab-count').filter({ hasText: '2개' }).waitFor({ timeout: WAIT });
    await d.page.getByTestId('ab-entry').filter({ hasText: 'Office PC' }).click();
    await d.page.waitForURL(/#\/$/);
    assert.equal(await d.page.getByTestId('remote-id').inputValue(), '123 456 789');
    await d.context.close();
  });

  it('settings screens keep their values', async () => {
    const d = await openDevice(server);
    await d.page.evaluate(() => (location.hash = '#/settings'));
    await d.page.getByTestId('tab-display').click();
    await d.page.getByTestId('bandwidth').selectOption('3');
    await expectToast(d.page, '대역폭 제한', '3 Mbps');
    await d.page.getByText('최대 3 Mbps (자동 조절 + RTP 모두 적용)').waitFor();
    assert.equal(await d.page.evaluate(() => localStorage.getItem('vtr.maxBandwidthMbps')), '3');
    await d.page.getByTestId('quality').selectOption('medium');
    await expectToast(d.page, '화질 변경됨', 'medium');
    await shot(d.page, 'settings-display');
    await d.page.getByTestId('tab-network').click();
    await shot(d.page, 'settings-network');
    await d.page.getByTestId('tab-about').click();
    await d.page.getByText('DTLS-SRTP (E2E)').waitFor();
    await shot(d.page, 'settings-about');
    await d.page.reload();
    await d.page.getByTestId('tab-display').click({ timeout: WAIT });
    assert.equal(await d.page.getByTestId('quality').inputValue(), 'medium');
    assert.equal(await d.page.getByTestId('bandwidth').inputValue(), '3');
    await d.context.close();
  });

  it('Korean renders in the bundled font everywhere, on a system without a Korean font', async () => {
    // What the browser really drew a node's text with, per font, as DevTools reports it.
    const fontsOf = async (page, selector) => {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      const { root } = await cdp.send('DOM.getDocument');
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      await cdp.detach();
      return fonts.map((f) => (f.isCustomFont && /^Nanum ?Gothic$/.test(f.familyName) ? 'bundled' : f.familyName));
    };
    const d = await openDevice(server);
    // The text styles the app puts Korean in: plain text, and the monospaced lines of the recent
    // devices ("방금") and of the address book ("최근").
    for (const [cls, text] of [
      ['text-sm', '원격 제어'],
      ['font-mono text-xs text-slate-500', '123 456 789 · 방금'],
      ['font-mono text-xs text-slate-500', '123456789 · 최근'],
    ]) {
      await d.page.evaluate(
        ([c, t]) => {
          document.getElementById('font-probe')?.remove();
          const probe = document.createElement('div');
          probe.id = 'font-probe';
          probe.className = c;
          probe.textContent = t;
          document.body.append(probe);
          return document.fonts.load(`12px "Nanum Gothic"`, t).then(() => document.fonts.ready);
        },
        [cls, text],
      );
      const fonts = await fontsOf(d.page, '#font-probe');
      assert.ok(fonts.includes('bundled'), `${cls} "${text}": ${fonts.join(', ')}`);
    }
    await d.context.close();

    // The session overlay's page, with its placeholder name.
    const context = await browser.newContext({ locale: 'ko-KR' });
    const overlay = await context.newPage();
    await overlay.goto(`${server.url}/overlay.html`);
    assert.equal(await overlay.locator('#peer').textContent(), '연결 중...');
    await overlay.evaluate(() => document.fonts.load('11px "Nanum Gothic"', '연결 중').then(() => document.fonts.ready));
    const fonts = await fontsOf(overlay, '#peer');
    assert.ok(fonts.includes('bundled'), `overlay: ${fonts.join(', ')}`);
    await context.close();
  });

  it('the server going away and coming back: offline, then a new registration', async () => {
    const own = await startServer(['--port', '0']);
    const d = await openDevice(own);
    await expectToast(d.page, '서버 연결됨');
    await stopServer(own);
    await d.page.getByTestId('server-pill').filter({ hasText: '오프라인' }).waitFor({ timeout: WAIT });
    await d.page.getByTestId('status-card').getByText('서버 연결 중').waitFor();
    await shot(d.page, 'offline');
    await closeToasts(d.page); // so the toast seen next is a new one
    const again = await startServer(['--port', String(own.port)]);
    try {
      await online(d.page);
      await expectToast(d.page, '서버 연결됨', `ID: ${d.id}`);
    } finally {
      await d.context.close();
      await stopServer(again);
    }
  });
});
