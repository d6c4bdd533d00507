// A signaling server that lies to the viewer: the real server behind a WebSocket proxy that
// rewrites what the viewer's socket carries. It rewrites the DTLS fingerprint of the host's offer,
// hands the viewer's request to another host (its own) under the asked host's id, with that
// host's key or with the asked host's. The viewer pinned the real host's key at an honest first
// session; every lie ends in a refusal the viewer shows, and no connection ever carries a picture.
// The viewer's answer with a rewritten fingerprint is refused by the host the same way.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  WAIT,
  closeDevices,
  launchBrowser,
  openDevice,
  startServer,
  stopProcess,
  testShowingConsoles,
  waitForVideo,
} from './harness.mjs';
import { startLyingProxy } from './lying_proxy.mjs';

let browser;
let server;
let proxy;
const pageErrors = [];
const consoleLines = [];
// What the proxy does to the viewer's traffic now; see `lie` below.
let mode = 'honest';
let realId = '';
let fakeId = '';
let realKey = '';

const swapIds = (text, from, to) => (from && to ? text.split(from).join(to) : text);

function lie(direction, text) {
  if (mode === 'honest') return text;
  if (mode === 'fingerprint' || mode === 'answer-fingerprint') {
    const [way, type] = mode === 'fingerprint' ? ['down', 'offer'] : ['up', 'answer'];
    if (direction !== way || !text.includes(`"type":"${type}"`)) return text;
    const msg = JSON.parse(text);
    // Another certificate's fingerprint: the last byte changed.
    msg.sdp = msg.sdp.replace(/(a=fingerprint:\S+ (?:[0-9A-F]{2}:)+)([0-9A-F]{2})/g, (_, head, last) => head + (last === '00' ? '01' : '00'));
    return JSON.stringify(msg);
  }
  // The request goes to the proxy's own host, which the viewer sees under the asked id.
  if (direction === 'up') return swapIds(text, realId, fakeId);
  const msg = JSON.parse(swapIds(text, fakeId, realId));
  if (mode === 'impersonate-with-key') {
    if (msg.hostKey) msg.hostKey = realKey;
    if (msg.peerInfo?.publicKey) msg.peerInfo.publicKey = realKey;
  }
  return JSON.stringify(msg);
}

const test = testShowingConsoles(consoleLines);

before(async () => {
  browser = await launchBrowser();
  server = await startServer();
  proxy = await startLyingProxy(server.port, lie);
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  if (server) await stopProcess(server.proc);
  assert.deepEqual(pageErrors, [], 'no uncaught page errors');
});

const pinned = (page, id) => page.evaluate((i) => JSON.parse(localStorage.getItem('veltrun-state')).peerKeys?.[i] ?? null, id);
const connections = (page) => page.evaluate(() => window.__pcs.length);

async function ask(viewer, hostId) {
  await viewer.page.evaluate(() => (location.hash = '#/'));
  await viewer.page.getByTestId('remote-id').fill(hostId);
  await viewer.page.getByTestId('connect-button').click();
}

describe('a lying signaling server gets no picture', () => {
  test('honest first session pins the key; rewritten fingerprints and swapped hosts or keys are refused', async () => {
    const host = await openDevice(browser, server, { shell: true, errors: pageErrors, consoleLines });
    const other = await openDevice(browser, server, { shell: true, errors: pageErrors, consoleLines });
    const myId = Array.from({ length: 9 }, (_, i) => String((i * 7 + 3) % 10)).join('');
    // The viewer's page comes through the proxy too: the hosted UI talks only to its own origin.
    const lyingServer = { ...server, port: proxy.port, url: `http://127.0.0.1:${proxy.port}` };
    const viewer = await openDevice(browser, lyingServer, {
      errors: pageErrors,
      consoleLines,
      storage: { 'veltrun-state': JSON.stringify({ myId, settings: { signalingServer: proxy.url } }) },
    });
    realId = host.id;
    fakeId = other.id;

    // Honest: both users see the same code; the viewer pins the host's key once the offer held.
    await ask(viewer, host.id);
    const dialog = host.page.getByRole('dialog');
    const hostCode = await dialog.getByTestId('pair-code-digits').filter({ hasText: /^\d{3} \d{3}$/ }).textContent({ timeout: WAIT });
    const viewerCode = await viewer.page.getByTestId('pair-code-digits').filter({ hasText: /^\d{3} \d{3}$/ }).textContent({ timeout: WAIT });
    assert.equal(viewerCode, hostCode);
    await dialog.getByRole('button', { name: '수락' }).click({ timeout: WAIT });
    await waitForVideo(viewer.page);
    await viewer.page.waitForFunction((id) => JSON.parse(localStorage.getItem('veltrun-state')).peerKeys?.[id], host.id, { timeout: WAIT });
    realKey = await pinned(viewer.page, host.id);
    // Sent away by the host, so that the next request asks its user again.
    await host.page.getByTestId('host-end').click();
    await viewer.page.waitForURL(/#\/$/, { timeout: WAIT });

    const cases = [
      // [mode, which host's user is asked, the side that refuses, the warning it shows]
      ['fingerprint', host, viewer, 'refused'],
      ['answer-fingerprint', host, host, 'refused'],
      ['impersonate-with-key', other, viewer, 'refused'],
      ['impersonate', other, viewer, 'key-changed'],
    ];
    for (const [which, asked, refuser, warning] of cases) {
      mode = which;
      // Each request is put to the host's user (none is let in as accepted a moment ago).
      await asked.page.evaluate(() => localStorage.removeItem('vtr.trustedPeers'));
      const before = await connections(refuser.page);
      await ask(viewer, host.id);
      const shown = refuser.page.getByTestId('identity-warning');
      if (warning === 'refused') await asked.page.getByRole('dialog').getByRole('button', { name: '수락' }).click({ timeout: WAIT });
      await shown.and(refuser.page.locator(`[data-kind=${warning}]`)).waitFor({ timeout: WAIT });
      if (refuser === viewer) {
        // The description was never applied: no connection was even made for it.
        assert.equal(await connections(viewer.page), before, which);
      } else {
        // The host's connection never took the answer: it never came up.
        assert.equal(await host.page.evaluate(() => window.__pcs.at(-1).currentRemoteDescription), null, which);
      }
      assert.equal(await viewer.page.evaluate(() => document.querySelector('[data-testid=remote-video]')?.videoWidth ?? 0), 0, which);
      await asked.page.getByTestId('host-session-banner').waitFor({ state: 'detached', timeout: WAIT });
      assert.equal(await pinned(viewer.page, host.id), realKey, which);
      if (warning === 'key-changed') {
        await shown.getByText('호스트의 보안 키가 바뀌었습니다').waitFor();
        // Accepted knowingly: the new key is pinned from now on.
        await shown.getByTestId('accept-new-key').click();
        await viewer.page.waitForFunction(([id, key]) => {
          const now = JSON.parse(localStorage.getItem('veltrun-state')).peerKeys?.[id];
          return now && now !== key;
        }, [host.id, realKey], { timeout: WAIT });
      } else {
        await shown.getByText('연결을 거부했습니다').waitFor();
        await shown.getByRole('button', { name: '닫기' }).click();
      }
      await shown.waitFor({ state: 'detached' });
    }
    mode = 'honest';
    await closeDevices(host, other, viewer);
  });
});
