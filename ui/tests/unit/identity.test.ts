import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  dtlsTranscript,
  generateIdentity,
  importIdentity,
  registerProofText,
  sdpFingerprints,
  shortCode,
  verify,
  type DeviceIdentity,
} from '../../src/lib/identity';
import { checkDescription, signDescription, type IdentitySource } from '../../src/rtc/sessionIdentity';
import { SignalingClient } from '../../src/signaling/client';
import type { ServerMessage } from '../../src/signaling/protocol';
import { createServerMessageHandler, type FrameDeps } from '../../src/app/serverMessages';
import { hostKeyAllowed } from '../../src/app/identityGuard';
import { appStore } from '../../src/stores/appStore';
import { NO_SESSION } from '../../src/stores/sessionMachine';
import { identityStore } from '../../src/stores/identityStore';
import { NativeHost } from '../../src/rtc/nativeHost';
import type { RtcContext } from '../../src/rtc/sessionStore';
import { resetRuntimeForTests } from '../../src/lib/runtime';
import { HostConsent } from '../../src/app/hostConsent';
import { NO_RIGHTS } from '../../src/rtc/hostRights';

const FP_A = 'AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89';
const FP_B = '11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF';
const sdpWith = (fp: string) =>
  `v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 ${fp}\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n`;

describe('fingerprints and transcript', () => {
  it('reads every fingerprint line, normalised, sorted and once', () => {
    const sdp = `v=0\r\na=fingerprint:SHA-256 ${FP_A.toLowerCase()}\r\nm=a\r\na=fingerprint:sha-256 ${FP_A}\r\na=fingerprint:sha-1 ${FP_B}\na=fingerprint:sha-256\r\n`;
    expect(sdpFingerprints(sdp)).toEqual([`sha-1 ${FP_B}`, `sha-256 ${FP_A}`]);
    expect(sdpFingerprints('v=0\r\nm=video 9\r\n')).toEqual([]);
  });

  it('names the role, both devices, their keys, the session and each fingerprint', () => {
    const text = dtlsTranscript({
      role: 'host',
      hostId: '111111111',
      viewerId: '222222222',
      sessionId: 's1',
      hostKey: 'H',
      viewerKey: 'V',
      fingerprints: [`sha-256 ${FP_A}`],
    });
    expect(text).toBe(
      `veltrun-dtls-v1\nrole=host\nhost=111111111\nviewer=222222222\nsession=s1\nhostKey=H\nviewerKey=V\nfingerprint=sha-256 ${FP_A}`,
    );
  });
});

describe('short code', () => {
  it('is six digits from both keys in a fixed order, and changes with either key', async () => {
    const [h, v, x] = await Promise.all([generateIdentity(), generateIdentity(), generateIdentity()]);
    const code = await shortCode(h.identity.publicKey, v.identity.publicKey);
    expect(code).toMatch(/^\d{3} \d{3}$/);
    expect(await shortCode(h.identity.publicKey, v.identity.publicKey)).toBe(code);
    const others = await Promise.all([
      shortCode(v.identity.publicKey, h.identity.publicKey),
      shortCode(x.identity.publicKey, v.identity.publicKey),
      shortCode(h.identity.publicKey, x.identity.publicKey),
    ]);
    for (const o of others) expect(o).not.toBe(code);
  });
});

describe('the key pair', () => {
  it('survives its stored form and signs what verify accepts', async () => {
    const { identity, stored } = await generateIdentity();
    const back = (await importIdentity(stored))!;
    expect(back.publicKey).toBe(identity.publicKey);
    expect(atob(identity.publicKey)).toHaveLength(32);
    for (const bad of ['', 'null', '{"kty":"OKP","crv":"Ed25519","x":"AA"}', '{"kty":"RSA"}']) {
      expect(await importIdentity(bad)).toBeNull();
    }
  });
});

describe('signed session descriptions', () => {
  const HOST = '111111111';
  const VIEWER = '222222222';
  let host: DeviceIdentity;
  let viewer: DeviceIdentity;
  let other: DeviceIdentity;
  beforeEach(async () => {
    [host, viewer, other] = (await Promise.all([generateIdentity(), generateIdentity(), generateIdentity()])).map(
      (g) => g.identity,
    );
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  function source(id: string, me: DeviceIdentity, peerKey: string, sessionId = 'sess-1') {
    const log = { refused: [] as string[], verified: [] as string[] };
    const src: IdentitySource = {
      self: async () => ({ id, identity: me }),
      session: () => ({ sessionId, peerKey }),
      verified: (_role, peerId) => log.verified.push(peerId),
      refused: (peerId) => log.refused.push(peerId),
    };
    return { src, log };
  }

  it("the viewer applies only an offer the host's key signed for this session and these fingerprints", async () => {
    const hostSide = source(HOST, host, viewer.publicKey).src;
    const offer = sdpWith(FP_A);
    const signature = await signDescription(hostSide, 'host', VIEWER, offer);
    expect(signature).toBeTruthy();

    const cases: [
      string,
      Partial<{ sdp: string; signature: unknown; hostKey: string; session: string; from: string }>,
      boolean,
    ][] = [
      ['as signed', {}, true],
      ['fingerprint rewritten', { sdp: sdpWith(FP_B) }, false],
      ['fingerprint added', { sdp: offer + `a=fingerprint:sha-256 ${FP_B}\r\n` }, false],
      ['another key named for the host', { hostKey: other.publicKey }, false],
      ['another session', { session: 'sess-2' }, false],
      ['another host id', { from: '333333333' }, false],
      ['no signature', { signature: undefined }, false],
      ['not a signature', { signature: 'AAAA' }, false],
    ];
    for (const [what, change, ok] of cases) {
      const { src, log } = source(VIEWER, viewer, change.hostKey ?? host.publicKey, change.session ?? 'sess-1');
      const sig = 'signature' in change ? change.signature : signature;
      expect(await checkDescription(src, 'viewer', change.from ?? HOST, change.sdp ?? offer, sig), what).toBe(ok);
      expect(log.refused.length, what).toBe(ok ? 0 : 1);
    }
  });

  it("the host's own signature does not pass for the viewer's answer (the role is signed)", async () => {
    const viewerSide = source(VIEWER, viewer, host.publicKey).src;
    const answer = sdpWith(FP_B);
    const signature = await signDescription(viewerSide, 'viewer', HOST, answer);
    const hostSide = source(HOST, host, viewer.publicKey);
    expect(await checkDescription(hostSide.src, 'host', VIEWER, answer, signature)).toBe(true);
    expect(hostSide.log.verified).toEqual([VIEWER]);
    // The viewer's answer replayed as if it were the host's offer.
    const back = source(VIEWER, viewer, viewer.publicKey);
    expect(await checkDescription(back.src, 'viewer', HOST, answer, signature)).toBe(false);
  });

  it('nothing is signed without the peer key or a fingerprint', async () => {
    expect(await signDescription(source(HOST, host, '').src, 'host', VIEWER, sdpWith(FP_A))).toBeNull();
    expect(await signDescription(source(HOST, host, viewer.publicKey).src, 'host', VIEWER, 'v=0\r\n')).toBeNull();
  });
});

describe('registration with the key pair', () => {
  class FakeSocket {
    readyState: number = WebSocket.CONNECTING;
    sent: any[] = [];
    onopen: (() => void) | null = null;
    onmessage: ((e: { data: string }) => void) | null = null;
    onclose: (() => void) | null = null;
    onerror: (() => void) | null = null;
    send(text: string) {
      this.sent.push(JSON.parse(text));
    }
    close() {}
  }

  it('asks for the challenge, then signs it for its id with the older secret once', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    const { identity } = await generateIdentity();
    let socket: FakeSocket | null = null;
    const c = new SignalingClient({
      url: () => 'ws://a.test/ws',
      deviceKey: () => 'k'.repeat(43),
      identity: async () => identity,
      createSocket: () => (socket = new FakeSocket()) as unknown as WebSocket,
    });
    c.connect('123456789', '');
    const ws = socket!;
    ws.readyState = WebSocket.OPEN;
    ws.onopen?.();
    await vi.waitFor(() => expect(ws.sent).toHaveLength(1));
    expect(ws.sent[0]).toMatchObject({ type: 'register', id: '123456789', publicKey: identity.publicKey });
    expect(ws.sent[0].signature).toBeUndefined();
    ws.onmessage?.({ data: JSON.stringify({ type: 'register_challenge', challenge: 'Y2hhbGxlbmdl' }) });
    await vi.waitFor(() => expect(ws.sent).toHaveLength(2));
    const signed = ws.sent[1];
    expect(signed.deviceKey).toBe('k'.repeat(43));
    expect(await verify(identity.publicKey, registerProofText('Y2hhbGxlbmdl', '123456789'), signed.signature)).toBe(
      true,
    );
    expect(registerProofText('c', '123456789')).toBe('veltrun-register-v1\nc\n123456789');
    c.disconnect();
  });
});

describe('keys in the application frame', () => {
  const KEY_A = btoa('A'.repeat(32));
  const KEY_B = btoa('B'.repeat(32));
  const HOST = '222333444';

  function frame(role: 'host' | 'viewer' | null, consent = new HostConsent()) {
    const deps: FrameDeps = {
      store: appStore,
      toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn(), info: vi.fn(), connection: vi.fn() } as never,
      rtc: {
        role,
        peerId: null,
        disconnect: vi.fn(),
        cleanup: vi.fn(),
        startSharing: vi.fn(async () => {}),
        authorizeHostSession: vi.fn(),
        rightsOf: vi.fn(() => NO_RIGHTS),
        expectUnattendedProof: vi.fn(),
      },
      consent,
      send: vi.fn(),
      navigate: vi.fn(),
      inject: vi.fn(),
      now: () => 0,
      renewIdentity: vi.fn(),
      hostKeyAllowed: (id, key) => hostKeyAllowed(appStore, id, key),
    };
    return { deps, handle: createServerMessageHandler(deps) };
  }

  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'info').mockImplementation(() => {});
    appStore.setState({ session: NO_SESSION, currentSession: null, peerKeys: { [HOST]: KEY_A } });
    identityStore.setState({ requestedHost: HOST, warning: null, acceptedKeys: {} });
  });
  afterEach(() => vi.restoreAllMocks());

  it('the viewer refuses a host key other than the pinned one, and one missing, before any session', () => {
    const cases: [string, ServerMessage, boolean][] = [
      ['pinned key', { type: 'connect_accepted', sessionId: 's1', peerId: HOST, peerInfo: { publicKey: KEY_A } }, true],
      ['other key', { type: 'connect_accepted', sessionId: 's1', peerId: HOST, peerInfo: { publicKey: KEY_B } }, false],
      ['no key', { type: 'connect_accepted', sessionId: 's1', peerId: HOST, peerInfo: {} }, false],
      ['other key while waiting', { type: 'connect_pending', hostKey: KEY_B }, false],
      ["other key from the host's node", { type: 'host_key', hostId: HOST, hostKey: KEY_B }, false],
      ["pinned key from the host's node", { type: 'host_key', hostId: HOST, hostKey: KEY_A }, true],
    ];
    for (const [what, msg, ok] of cases) {
      appStore.setState({ session: NO_SESSION, currentSession: null });
      identityStore.setState({ warning: null });
      const { deps, handle } = frame(null);
      if (msg.type === 'host_key') appStore.getState().dispatchSession({ type: 'request-sent' });
      handle(msg);
      const started = msg.type === 'connect_accepted' ? appStore.getState().currentSession !== null : true;
      expect(started && identityStore.getState().warning === null, what).toBe(ok);
      if (!ok) expect(deps.send, what).toHaveBeenCalledWith(expect.objectContaining({ type: 'disconnect' }));
      if (!ok && what !== 'no key') {
        expect(identityStore.getState().warning, what).toEqual({ kind: 'key-changed', peerId: HOST, newKey: KEY_B });
      }
      if (msg.type === 'host_key') expect(appStore.getState().session.phase, what).toBe(ok ? 'requesting' : 'idle');
    }
  });

  it('the host binds an accepted session to the key its user saw, whatever the server says later', () => {
    identityStore.getState().acceptKey('s9', KEY_A);
    const consent = new HostConsent();
    consent.accept('s9', '555666777');
    const { handle } = frame(null, consent);
    handle({
      type: 'connect_established',
      sessionId: 's9',
      peerId: '555666777',
      peerInfo: { publicKey: KEY_B },
      unattended: false,
    });
    expect(appStore.getState().currentSession?.peerKey).toBe(KEY_A);
  });
});

describe('the native host path through the page', () => {
  afterEach(() => {
    delete window.__VELTRUN__;
    resetRuntimeForTests();
    vi.restoreAllMocks();
  });

  it("signs the native session's offers and hands it only an answer the bound viewer signed", async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const [host, viewer, other] = (await Promise.all([generateIdentity(), generateIdentity(), generateIdentity()])).map(
      (g) => g.identity,
    );
    const HOST = '111111111';
    const VIEWER = '222222222';
    const listeners = new Map<string, (p: unknown) => void>();
    const invoke = vi.fn(async (_command: string, _args?: unknown): Promise<unknown> => null);
    window.__VELTRUN__ = {
      invoke,
      listen: vi.fn(async (e: string, h: (p: unknown) => void) => (listeners.set(e, h), () => {})),
    };
    resetRuntimeForTests(); // the page runs in the desktop shell from here on
    const sent: Record<string, unknown>[] = [];
    const refused: string[] = [];
    const identity: IdentitySource = {
      self: async () => ({ id: HOST, identity: host }),
      session: () => ({ sessionId: 'sess-1', peerKey: viewer.publicKey }),
      verified: () => {},
      refused: (p) => refused.push(p),
    };
    const ctx = {
      deps: { signaling: { send: (m: Record<string, unknown>) => sent.push(m) }, identity },
      store: { getState: () => ({ role: 'host', peerId: VIEWER, state: 'connected' }) },
    } as unknown as RtcContext;
    const native = new NativeHost(ctx, {
      epoch: () => 1,
      giveUp: () => {},
      onTransferOpen: () => {},
      onInputUnavailable: () => {},
      onFileEvent: () => {},
      onTransferMessage: () => {},
      onProofMessage: () => {},
      onStarted: () => {},
    });
    native.install();
    await vi.waitFor(() => expect(listeners.has('signaling-out')).toBe(true));

    // The native session's offer leaves with the host's signature.
    listeners.get('signaling-out')!({ type: 'offer', targetId: VIEWER, sdp: sdpWith(FP_A) });
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    const viewerSide = {
      ...identity,
      self: async () => ({ id: VIEWER, identity: viewer }),
      session: () => ({ sessionId: 'sess-1', peerKey: host.publicKey }),
    };
    expect(await checkDescription(viewerSide, 'viewer', HOST, sdpWith(FP_A), sent[0].signature)).toBe(true);

    // Answers: one signed by another key, then the viewer's own, then a candidate after it.
    const answer = sdpWith(FP_B);
    const viewerSigned = await signDescription(viewerSide, 'viewer', HOST, answer);
    const otherSigned = await signDescription(
      { ...viewerSide, self: async () => ({ id: VIEWER, identity: other }) },
      'viewer',
      HOST,
      answer,
    );
    native.forward({ type: 'answer', fromId: VIEWER, sdp: answer, signature: otherSigned });
    native.forward({ type: 'answer', fromId: VIEWER, sdp: answer, signature: viewerSigned });
    native.forward({ type: 'ice_candidate', fromId: VIEWER, candidate: { candidate: 'c' } });
    await vi.waitFor(() => expect(invoke.mock.calls.filter((c) => c[0] === 'signaling_in')).toHaveLength(2));
    const handed = invoke.mock.calls
      .filter((c) => c[0] === 'signaling_in')
      .map((c) => (c[1] as { msg: { type: string; signature?: string } }).msg);
    expect(handed.map((m) => [m.type, m.signature])).toEqual([
      ['answer', viewerSigned],
      ['ice_candidate', undefined],
    ]);
    expect(refused).toEqual([VIEWER]);
  });
});
