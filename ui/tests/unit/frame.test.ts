import { beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore } from '../../src/stores/appStore';
import { FULL_RIGHTS, VIEW_ONLY } from '../../src/rtc/sessionRights';
import { connectionStatusOf, NO_SESSION, type SessionPhase } from '../../src/stores/sessionMachine';
import type { Session } from '../../src/stores/types';
import { createServerMessageHandler, type FrameDeps } from '../../src/app/serverMessages';
import { createRtcEventHandler } from '../../src/app/rtcEvents';
import { routeSessionSignal } from '../../src/signaling/routing';
import { forgetTrustedPeer, isTrusted, recordManualAcceptance, readTrustedPeers } from '../../src/lib/trustedPeers';
import { endSessionByHost } from '../../src/app/sessionControl';
import type { ServerMessage } from '../../src/signaling/protocol';
import { HostConsent, UNKNOWN_SESSION_TEXT } from '../../src/app/hostConsent';
import { NO_RIGHTS } from '../../src/rtc/hostRights';
import { acceptRequest } from '../../src/app/RequestDialog';
import { hostConsent } from '../../src/app/hostConsent';

const T0 = 1_800_000_000_000;
const MIN = 60_000;

function setup(role: 'host' | 'viewer' | null = null) {
  const toasts: [string, string, string | undefined][] = [];
  const mk = (type: string) => (title: string, message?: string) => {
    toasts.push([type, title, message]);
    return 'id';
  };
  const deps: FrameDeps & { clock: { t: number } } = {
    clock: { t: T0 },
    store: appStore,
    toast: {
      success: mk('success'),
      error: mk('error'),
      warning: mk('warning'),
      info: mk('info'),
      connection: mk('connection'),
    },
    rtc: {
      role,
      peerId: null,
      disconnect: vi.fn(),
      cleanup: vi.fn(),
      startSharing: vi.fn(async () => {}),
      authorizeHostSession: vi.fn(),
      rightsOf: vi.fn(() => FULL_RIGHTS),
      expectUnattendedProof: vi.fn(),
    },
    consent: new HostConsent(),
    send: vi.fn(),
    navigate: vi.fn(),
    inject: vi.fn(),
    now: () => deps.clock.t,
    renewIdentity: vi.fn(),
  };
  return { deps, toasts, handle: createServerMessageHandler(deps) };
}

/** Puts the session machine in a state, as the events leading there would. */
function put(phase: SessionPhase, role: 'host' | 'viewer' | null, s: Session | null = null) {
  const state = { phase, role, session: s };
  appStore.setState({ session: state, connectionStatus: connectionStatusOf(state), currentSession: s });
}

const session = {
  sessionId: 's1',
  peerId: '222333444',
  peerName: 'Peer',
  peerPlatform: 'Linux',
  startedAt: 1,
  latencyMs: 0,
  bandwidthMbps: 0,
  fps: 0,
};

beforeEach(() => {
  appStore.setState({
    session: NO_SESSION,
    connectionStatus: 'disconnected',
    serverConnected: false,
    currentSession: null,
    incomingRequest: null,
    queuedRequests: [],
    recentPeers: [],
    chatMessages: [],
  });
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

// A device key as the server relays it (32 bytes, base64).
const VIEWER_KEY = btoa('V'.repeat(32));

describe('server messages', () => {
  it.each<[string, ServerMessage, string, [string, string, string | undefined] | null]>([
    ['connect_pending', { type: 'connect_pending' }, 'connecting', ['info', '연결 요청 중...', '상대방 응답 대기']],
    [
      'connect_rejected',
      { type: 'connect_rejected' },
      'disconnected',
      ['warning', '거절됨', '상대방이 연결을 거절했습니다'],
    ],
    ['connect_timeout', { type: 'connect_timeout' }, 'disconnected', ['warning', '시간 초과', '응답이 없습니다']],
    [
      'connect_error with text',
      { type: 'connect_error', error: '비밀번호가 올바르지 않습니다' },
      'disconnected',
      ['error', '연결 실패', '비밀번호가 올바르지 않습니다'],
    ],
    [
      'connect_error without text',
      { type: 'connect_error' },
      'disconnected',
      ['error', '연결 실패', '상대방이 오프라인입니다'],
    ],
    ['unknown type', { type: 'mystery', x: 1 }, 'connecting', null],
  ])('%s', (_n, msg, status, toast) => {
    const { handle, toasts } = setup();
    put('requesting', 'viewer');
    handle(msg);
    expect(appStore.getState().connectionStatus).toBe(status);
    expect(toasts).toEqual(toast ? [toast] : []);
  });

  it('register_ok and server_disconnected drive the server indicator', () => {
    const { handle, toasts } = setup();
    handle({ type: 'register_ok', id: '123456789' });
    expect(appStore.getState().serverConnected).toBe(true);
    expect(toasts).toEqual([['success', '서버 연결됨', 'ID: 123456789']]);
    handle({ type: 'server_disconnected' });
    expect(appStore.getState().serverConnected).toBe(false);
  });

  it('losing the server while connecting leaves nothing pending', () => {
    const { handle, deps } = setup();
    put('requesting', 'viewer');
    appStore.setState({ serverConnected: true });
    handle({ type: 'server_disconnected' });
    expect(appStore.getState().connectionStatus).toBe('disconnected');
    expect(deps.rtc.cleanup).not.toHaveBeenCalled();
  });

  // The server ends the session for both sides when a socket drops: nothing may run on behind a
  // screen that no longer shows the session (a later screen_request must find no manager state).
  it.each([
    ['a shown session', 'viewer', true],
    ['a manager still in a role', 'host', false],
  ] as const)('losing the server with %s tears the manager down and returns home', (_n, role, shown) => {
    const { handle, deps, toasts } = setup(role);
    if (shown) put('active', role, session);
    appStore.setState({ serverConnected: true });
    handle({ type: 'server_disconnected' });
    expect(deps.rtc.cleanup).toHaveBeenCalledTimes(1);
    expect(appStore.getState().currentSession).toBeNull();
    expect(appStore.getState().connectionStatus).toBe('disconnected');
    expect(deps.navigate).toHaveBeenCalledWith('/');
    expect(toasts).toEqual([['warning', '연결 끊김', '서버 연결이 끊어져 세션을 종료했습니다']]);
  });

  it('connect_accepted starts a viewer session, records the host and opens the viewer', () => {
    const { handle, deps } = setup();
    handle({ type: 'connect_accepted', sessionId: 'abc', peerId: '555666777', peerInfo: {} });
    const s = appStore.getState();
    expect(s.connectionStatus).toBe('connected');
    expect(s.currentSession).toEqual({
      sessionId: 'abc',
      peerId: '555666777',
      peerName: 'Remote PC',
      peerPlatform: 'Unknown',
      startedAt: T0,
      latencyMs: 0,
      bandwidthMbps: 0,
      fps: 0,
    });
    expect(s.recentPeers[0]).toEqual({
      id: '555666777',
      name: 'Remote PC',
      platform: 'Unknown',
      lastSeen: '방금',
      online: true,
      favorite: false,
    });
    expect(deps.navigate).toHaveBeenCalledWith('/viewer');
  });

  // The unattended setting's rights (all by default), else only what was granted: nothing here.
  it.each([
    [true, { hostname: 'Office PC' }, [['info', '무인 접속', 'Office PC 연결됨']], FULL_RIGHTS],
    [true, undefined, [['info', '무인 접속', '555666777 연결됨']], FULL_RIGHTS],
    [false, { hostname: 'Office PC' }, [], VIEW_ONLY],
  ])('connect_established unattended=%s starts sharing', async (unattended, peerInfo, expected, rights) => {
    const { handle, deps, toasts } = setup();
    appStore.getState().updateSettings({ allowUnattended: unattended });
    if (!unattended) deps.consent.accept('abc', '555 666 777');
    handle({ type: 'connect_established', sessionId: 'abc', peerId: '555666777', peerInfo, unattended });
    expect(appStore.getState().currentSession?.peerId).toBe('555666777');
    // Unattended, the viewer's rights wait for its password proof.
    if (unattended) expect(deps.rtc.expectUnattendedProof).toHaveBeenCalledWith('555666777');
    else expect(deps.rtc.authorizeHostSession).toHaveBeenCalledWith('555666777', rights);
    expect(deps.rtc.startSharing).toHaveBeenCalledWith('555666777', rights);
    expect(toasts).toEqual(expected);
  });

  // The server's word is not consent: only this host's own acceptance of that very session (or
  // its own unattended access) starts one.
  it.each<[string, (c: HostConsent) => void, boolean, Record<string, unknown>, boolean]>([
    ['accepted in the dialog', (c) => c.accept('abc', '555666777'), false, {}, true],
    ['nothing accepted', () => {}, false, {}, false],
    ['another session accepted', (c) => c.accept('other', '555666777'), false, {}, false],
    ['this session accepted from another device', (c) => c.accept('abc', '111222333'), false, {}, false],
    ['unattended, with unattended access off', () => {}, false, { unattended: true }, false],
    ['unattended, with unattended access on', () => {}, true, { unattended: true }, true],
  ])('connect_established, %s: admitted=%s', (_name, prepare, allow, extra, admitted) => {
    const { handle, deps, toasts } = setup();
    appStore.getState().updateSettings({ allowUnattended: allow });
    prepare(deps.consent);
    handle({ type: 'connect_established', sessionId: 'abc', peerId: '555666777', ...extra });
    expect(deps.rtc.startSharing).toHaveBeenCalledTimes(admitted ? 1 : 0);
    if (admitted) return;
    expect(appStore.getState().currentSession).toBeNull();
    expect(deps.send).toHaveBeenCalledWith({ type: 'disconnect', sessionId: 'abc' });
    expect(toasts).toEqual([['warning', '접속 거부', UNKNOWN_SESSION_TEXT]]);
  });

  it('an acceptance admits its session once', () => {
    const { handle, deps } = setup();
    deps.consent.accept('abc', '555666777');
    handle({ type: 'connect_established', sessionId: 'abc', peerId: '555666777' });
    appStore.setState({ session: NO_SESSION, currentSession: null });
    handle({ type: 'connect_established', sessionId: 'abc', peerId: '555666777' });
    expect(deps.rtc.startSharing).toHaveBeenCalledTimes(1);
    expect(deps.send).toHaveBeenCalledWith({ type: 'disconnect', sessionId: 'abc' });
  });

  it("the dialog's acceptance and the trusted-peer rule are what admit a session", () => {
    const dialog = { sessionId: 'dlg', fromId: '777888999', fromInfo: { publicKey: VIEWER_KEY }, receivedAt: T0 };
    acceptRequest(dialog, vi.fn(), T0);
    expect(hostConsent.admit({ type: 'connect_established', sessionId: 'dlg', peerId: '777888999' }, false)).toBe(
      'accepted',
    );
    const { handle, deps } = setup();
    recordManualAcceptance('444555666', T0, VIEWER_KEY);
    handle({
      type: 'incoming_connection',
      sessionId: 'auto',
      fromId: '444555666',
      fromInfo: { publicKey: VIEWER_KEY },
    });
    expect(deps.consent.admit({ type: 'connect_established', sessionId: 'auto', peerId: '444555666' }, false)).toBe(
      'accepted',
    );
  });

  it('input through the server reaches the input sink only with the control right', () => {
    const { handle, deps } = setup('host');
    put('active', 'host', session);
    handle({ type: 'input_event', fromId: '222333444', eventType: 'keydown', key: 'a' });
    deps.rtc.rightsOf = vi.fn(() => NO_RIGHTS);
    handle({ type: 'input_event', fromId: '222333444', eventType: 'keydown', key: 'b' });
    expect(deps.inject).toHaveBeenCalledTimes(1);
  });

  it('a failed share shows its reason', async () => {
    const { handle, deps, toasts } = setup();
    deps.consent.accept('abc', '555666777');
    deps.rtc.startSharing = vi.fn(async () => {
      throw new Error('Permission denied');
    });
    handle({ type: 'connect_established', sessionId: 'abc', peerId: '555666777' });
    await Promise.resolve();
    await Promise.resolve();
    expect(toasts).toContainEqual(['error', '화면 공유 실패', 'Permission denied']);
  });

  it('peer_disconnected tears down and returns home', () => {
    const { handle, deps, toasts } = setup();
    put('active', 'host', session);
    handle({ type: 'peer_disconnected' });
    expect(deps.rtc.disconnect).toHaveBeenCalled();
    expect(appStore.getState().currentSession).toBeNull();
    expect(appStore.getState().connectionStatus).toBe('disconnected');
    expect(toasts).toEqual([['info', '연결 종료됨', '상대방이 접속을 종료했습니다']]);
    expect(deps.navigate).toHaveBeenCalledWith('/');
  });

  it('error toasts the message; id_taken also renews the identity', () => {
    const { handle, deps, toasts } = setup();
    handle({ type: 'error' });
    handle({ type: 'error', code: 'id_taken', message: '이 ID는 다른 장치에 등록되어 있습니다' });
    expect(toasts).toEqual([
      ['error', '오류', ''],
      ['error', '오류', '이 ID는 다른 장치에 등록되어 있습니다'],
    ]);
    expect(deps.renewIdentity).toHaveBeenCalledTimes(1);
  });

  it('chat from the session peer is appended; from anyone else, or without a session, it is dropped', () => {
    const { handle } = setup();
    handle({ type: 'chat_message', fromId: '222333444', text: 'hi' });
    appStore.setState({ currentSession: session });
    handle({ type: 'chat_message', fromId: '999999999', text: 'spoof' });
    handle({ type: 'chat_message', fromId: '222333444' });
    handle({
      type: 'chat_message',
      fromId: '222333444',
      text: 'pic',
      attachment: {
        kind: 'image',
        name: 'x.svg',
        mime: 'image/svg+xml',
        size: 10,
        dataUrl: 'data:image/svg+xml;base64,PHN2Zz4=',
      },
    });
    expect(appStore.getState().chatMessages.map((m) => [m.sender, m.text, m.attachment])).toEqual([
      ['remote', '', undefined],
      ['remote', 'pic', undefined],
    ]);
  });

  it.each([
    ['host, from the peer', 'host', '222333444', true],
    ['host, from a stranger', 'host', '999999999', false],
    ['host, no sender', 'host', undefined, false],
    ['viewer, from the peer', 'viewer', '222333444', false],
  ] as const)('input_event: %s', (_n, role, fromId, injected) => {
    const { handle, deps } = setup(role);
    appStore.setState({ currentSession: session });
    const msg = { type: 'input_event', targetId: '111', fromId, eventType: 'mousemove', nx: 0.5, ny: 0.5 };
    handle(msg as ServerMessage);
    if (injected) expect(deps.inject).toHaveBeenCalledWith(msg);
    else expect(deps.inject).not.toHaveBeenCalled();
  });
});

describe('incoming requests and trusted peers', () => {
  const req = (fromId = '777888999') => ({
    type: 'incoming_connection',
    sessionId: 'sess',
    fromId,
    fromInfo: { hostname: 'Laptop', publicKey: VIEWER_KEY },
  });

  it.each([
    [0, true],
    [4 * MIN, true],
    [5 * MIN, false],
    [6 * MIN, false],
  ])('a manual acceptance %d ms ago: auto-accepted=%s', (age, auto) => {
    const { handle, deps, toasts } = setup();
    recordManualAcceptance('777888999', T0 - age, VIEWER_KEY);
    handle(req());
    if (auto) {
      expect(deps.send).toHaveBeenCalledWith({ type: 'connect_response', sessionId: 'sess', accepted: true });
      expect(toasts).toEqual([['info', '자동 수락', 'Laptop (5분 내 재접속)']]);
      expect(appStore.getState().incomingRequest).toBeNull();
    } else {
      expect(deps.send).not.toHaveBeenCalled();
      expect(appStore.getState().incomingRequest).toEqual({
        sessionId: 'sess',
        fromId: '777888999',
        fromInfo: { hostname: 'Laptop', publicKey: VIEWER_KEY },
        receivedAt: deps.clock.t,
      });
    }
  });

  it.each([
    ['another key', btoa('M'.repeat(32))],
    ['no key', undefined],
  ])('a trusted id asking with %s gets the dialog: the server names ids, the key is what was accepted', (_n, key) => {
    const { handle, deps } = setup();
    recordManualAcceptance('777888999', T0, VIEWER_KEY);
    handle({ ...req(), fromInfo: { hostname: 'Laptop', ...(key ? { publicKey: key } : {}) } });
    expect(deps.send).not.toHaveBeenCalled();
    expect(appStore.getState().incomingRequest?.fromId).toBe('777888999');
  });

  it('an entry kept without a key (an older version) asks again', () => {
    localStorage.setItem('vtr.trustedPeers', JSON.stringify({ '777888999': T0 }));
    expect(readTrustedPeers()).toEqual({});
    const { handle, deps } = setup();
    handle(req());
    expect(deps.send).not.toHaveBeenCalled();
  });

  it('an automatic acceptance does not extend the window', () => {
    const { handle, deps } = setup();
    recordManualAcceptance('777888999', T0, VIEWER_KEY);
    deps.clock.t = T0 + 4 * MIN;
    handle(req());
    expect(readTrustedPeers()['777888999'].t).toBe(T0);
    deps.clock.t = T0 + 6 * MIN;
    handle(req());
    expect(appStore.getState().incomingRequest?.fromId).toBe('777888999');
  });

  it('a manual acceptance forgets entries older than a day', () => {
    recordManualAcceptance('111111111', T0 - 25 * 60 * MIN, VIEWER_KEY);
    recordManualAcceptance('222222222', T0 - 23 * 60 * MIN, VIEWER_KEY);
    recordManualAcceptance('333333333', T0, VIEWER_KEY);
    expect(Object.keys(readTrustedPeers()).sort()).toEqual(['222222222', '333333333']);
  });

  it('an unreadable map counts as empty', () => {
    localStorage.setItem('vtr.trustedPeers', '{oops');
    expect(readTrustedPeers()).toEqual({});
    const { handle } = setup();
    handle(req());
    expect(appStore.getState().incomingRequest).not.toBeNull();
  });

  it('a newer request waits behind the open one and comes up when that one is answered', () => {
    const { handle } = setup();
    handle(req('111222333'));
    handle({ ...req('444555666'), sessionId: 'second' });
    handle({ ...req('444555666'), sessionId: 'second' }); // the same request twice is one request
    expect(appStore.getState().incomingRequest?.fromId).toBe('111222333');
    expect(appStore.getState().queuedRequests.map((r) => r.sessionId)).toEqual(['second']);
    appStore.getState().setIncomingRequest(null);
    expect(appStore.getState().incomingRequest?.sessionId).toBe('second');
    expect(appStore.getState().queuedRequests).toEqual([]);
  });
});

describe('routing of offers, answers and candidates', () => {
  const base = { sessionPeerId: '222333444', rtcPeerId: null, shell: false, nativeHost: false };
  it.each([
    ['offer from the session peer', { type: 'offer', fromId: '222 333 444', sdp: 'x' }, base, 'rtc'],
    [
      'offer from the manager peer',
      { type: 'offer', fromId: '555000111', sdp: 'x' },
      { ...base, sessionPeerId: null, rtcPeerId: '555000111' },
      'rtc',
    ],
    ['offer from a stranger', { type: 'offer', fromId: '999999999', sdp: 'x' }, base, 'drop'],
    ['offer without sender', { type: 'offer', sdp: 'x' }, base, 'drop'],
    ['answer without sender', { type: 'answer', sdp: 'x' }, base, 'drop'],
    [
      'candidate without any peer',
      { type: 'ice_candidate', fromId: '222333444' },
      { ...base, sessionPeerId: null },
      'drop',
    ],
    [
      'shell with native host flag',
      { type: 'offer', fromId: '222333444', sdp: 'x' },
      { ...base, shell: true, nativeHost: true },
      'native',
    ],
    [
      'web runtime ignores the native flag',
      { type: 'answer', fromId: '222333444', sdp: 'x' },
      { ...base, nativeHost: true },
      'rtc',
    ],
  ] as const)('%s -> %s', (_n, msg, ctx, route) => {
    expect(routeSessionSignal(msg as ServerMessage, ctx)).toBe(route);
  });
});

describe('RTC manager events', () => {
  it('stats merge into the session; disconnection ends it; file events toast and notify', () => {
    const toasts: string[][] = [];
    const mk = (t: string) => (title: string, message?: string) => (toasts.push([t, title, message ?? '']), 'id');
    const navigate = vi.fn();
    const notify = vi.fn();
    const h = createRtcEventHandler({
      store: appStore,
      toast: {
        success: mk('success'),
        error: mk('error'),
        warning: mk('warning'),
        info: mk('info'),
        connection: mk('connection'),
      },
      navigate,
      notify,
    });
    put('active', 'host', session);
    h('stats', { latencyMs: 33, fps: 60, bandwidthMbps: 4.2, decodeMs: 2, jitterMs: 5 });
    expect(appStore.getState().currentSession).toMatchObject({ latencyMs: 33, fps: 60, decodeMs: 2 });
    h('file-received', { name: 'a.txt', size: 3, transferId: 't' });
    expect(notify).toHaveBeenCalledWith('파일 수신 완료', 'a.txt — Ctrl+V로 붙여넣기');
    // A lost connection keeps the session on screen, marked as reconnecting, until it is back.
    h('connection-lost', { reason: 'disconnected' });
    expect(appStore.getState().connectionStatus).toBe('reconnecting');
    expect(appStore.getState().currentSession).not.toBeNull();
    h('reconnecting', { attempt: 2 });
    h('disconnected', { reason: 'failed' });
    expect(appStore.getState().currentSession).toBeNull();
    expect(navigate).toHaveBeenCalledWith('/');
    expect(toasts).toEqual([
      ['info', '파일 수신 완료', 'a.txt — Ctrl+V로 붙여넣기'],
      ['warning', '연결 끊김', 'disconnected'],
      ['info', '재연결 중...', '시도 2/3'],
      ['warning', '연결 끊김', 'failed'],
    ]);
  });
});

describe('the host ends a session', () => {
  it('tells the viewer, tears down, returns home and no longer trusts the viewer', () => {
    recordManualAcceptance('222 333 444', T0, VIEWER_KEY);
    recordManualAcceptance('999888777', T0, VIEWER_KEY);
    put('active', 'host', session);
    const deps = {
      store: appStore,
      rtc: { disconnect: vi.fn() },
      send: vi.fn(),
      navigate: vi.fn(),
      forgetPeer: forgetTrustedPeer,
    };
    endSessionByHost(deps);
    expect(deps.rtc.disconnect).toHaveBeenCalledTimes(1);
    expect(deps.send).toHaveBeenCalledWith({ type: 'disconnect', sessionId: 's1' });
    expect(appStore.getState().currentSession).toBeNull();
    expect(appStore.getState().connectionStatus).toBe('disconnected');
    expect(deps.navigate).toHaveBeenCalledWith('/');
    expect(isTrusted(readTrustedPeers(), '222333444', T0 + 1000, VIEWER_KEY)).toBe(false);
    expect(isTrusted(readTrustedPeers(), '999888777', T0 + 1000, VIEWER_KEY)).toBe(true);
  });
});
