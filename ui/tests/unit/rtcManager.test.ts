import { afterEach, describe, expect, it, vi } from 'vitest';
import { RtcManager } from '../../src/rtc/manager';
import { FULL_RIGHTS } from '../../src/rtc/sessionRights';
import { resetRuntimeForTests } from '../../src/lib/runtime';
import type { SignalingClient } from '../../src/signaling/client';
import type { ServerMessage } from '../../src/signaling/protocol';

class Probe extends RtcManager {
  offers: ServerMessage[] = [];
  protected override async onOffer(msg: ServerMessage) {
    this.offers.push(msg);
  }
}

function fakeSignaling() {
  let handler: (m: ServerMessage) => void = () => {};
  const sent: unknown[] = [];
  const client = {
    subscribe: (h: (m: ServerMessage) => void) => ((handler = h), () => {}),
    send: (m: unknown) => sent.push(m),
  } as unknown as SignalingClient;
  return { client, sent, deliver: (m: ServerMessage) => handler(m) };
}

function manager(sessionPeer: string | null) {
  const sig = fakeSignaling();
  const m = new Probe({
    signaling: sig.client,
    sessionPeerId: () => sessionPeer,
    turnCredentialUrl: () => 'http://x/api/turn-credential',
  });
  return { m, sig };
}

afterEach(() => {
  delete window.__VELTRUN__;
  resetRuntimeForTests();
  vi.restoreAllMocks();
});

describe('RtcManager signaling hooks', () => {
  it('offers from the session peer reach the viewer path; others are dropped', () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    resetRuntimeForTests();
    const { m, sig } = manager('222333444');
    sig.deliver({ type: 'offer', fromId: '222333444', sdp: 'v=0' });
    sig.deliver({ type: 'offer', fromId: '999999999', sdp: 'v=0' });
    sig.deliver({ type: 'offer', sdp: 'v=0' });
    expect(m.offers.map((o) => o.fromId)).toEqual(['222333444']);
  });

  it('in the shell with the native host flag, they go to signaling_in instead; the bridge forwards signaling-out', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    let out: (p: unknown) => void = () => {};
    const invoke = vi.fn(async () => null);
    window.__VELTRUN__ = {
      invoke,
      listen: vi.fn(async (e: string, h: (p: unknown) => void) => (e === 'signaling-out' && (out = h), () => {})),
    };
    resetRuntimeForTests();
    localStorage.setItem('vtr.nativeHost', '1');
    const { m, sig } = manager('222333444');
    const offer = { type: 'offer', fromId: '222333444', sdp: 'v=0' };
    sig.deliver(offer);
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith('signaling_in', { msg: offer }));
    expect(m.offers).toEqual([]);

    await Promise.resolve();
    out({ type: 'ice_candidate', targetId: '222333444', candidate: {} });
    out('not an object');
    out([1]);
    await vi.waitFor(() => expect(sig.sent).toEqual([{ type: 'ice_candidate', targetId: '222333444', candidate: {} }]));
  });

  it('disconnect tells the peer, tears down and emits cleanup; setQuality emits its event', () => {
    const { m, sig } = manager(null);
    const events: [string, unknown][] = [];
    m.onEvent((e, p) => events.push([e, p]));
    m.store.setState({ peerId: '555666777', role: 'viewer' });
    m.setQuality('low');
    m.disconnect();
    expect(sig.sent).toEqual([{ type: 'disconnect', sessionId: '555666777' }]);
    expect([m.peerId, m.role, m.state]).toEqual([null, null, 'idle']);
    expect(events).toEqual([
      ['quality-changed', { quality: 'low' }],
      ['cleanup', undefined],
    ]);
  });
});

describe('RtcManager viewer reconnect', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('a connection that recovers before the retry is due asks for no new offer; one that stays down does', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    type FakePc = { connectionState: string; onconnectionstatechange: () => void; close(): void };
    const pcs: FakePc[] = [];
    vi.stubGlobal(
      'RTCPeerConnection',
      class {
        connectionState = 'new';
        onconnectionstatechange = () => {};
        constructor() {
          pcs.push(this);
        }
        close() {}
      },
    );
    const { m, sig } = manager('222333444');
    m.store.setState({ role: 'viewer' });
    await (m as unknown as { peer: { makePc(p: string): Promise<unknown> } }).peer.makePc('222333444');
    vi.useFakeTimers();
    const pc = pcs[0];
    const state = (s: string) => {
      pc.connectionState = s;
      pc.onconnectionstatechange();
    };
    const requests = () => sig.sent.filter((x) => (x as { type: string }).type === 'screen_request').length;

    state('connected');
    state('disconnected');
    state('connected');
    vi.advanceTimersByTime(10_000);
    expect(requests()).toBe(0);

    state('disconnected');
    vi.advanceTimersByTime(2_000);
    expect(requests()).toBe(1);
  });
});

describe('RtcManager viewer connection set-up', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it.each([
    ['new', 1],
    ['checking', 0],
  ])('ICE still %s 8 s after the answer: %d new offer asked for', async (ice, asked) => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.stubGlobal(
      'RTCPeerConnection',
      class {
        connectionState = 'new';
        iceConnectionState = ice;
        remoteDescription: unknown = null;
        async setRemoteDescription(d: unknown) {
          this.remoteDescription = d;
        }
        async createAnswer() {
          return { type: 'answer', sdp: 'v=0' };
        }
        async setLocalDescription() {}
        close() {}
      },
    );
    vi.useFakeTimers();
    const sig = fakeSignaling();
    const m = new RtcManager({
      signaling: sig.client,
      sessionPeerId: () => '222333444',
      turnCredentialUrl: () => 'http://x/',
    });
    sig.deliver({ type: 'offer', fromId: '222333444', sdp: 'v=0' });
    await vi.waitFor(() => expect(sig.sent).toContainEqual({ type: 'answer', targetId: '222333444', sdp: 'v=0' }));
    vi.advanceTimersByTime(12_000);
    expect(sig.sent.filter((x) => (x as { type: string }).type === 'screen_request')).toHaveLength(asked);
    m.dispose();
  });
});

describe('RtcManager low-latency viewer', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('chunks that arrive before the hardware probe answers wait for it and are decoded in order', async () => {
    let answer: (r: { supported: boolean }) => void = () => {};
    const configured: string[] = [];
    const decoded: string[] = [];
    vi.stubGlobal(
      'VideoDecoder',
      class {
        static isConfigSupported() {
          return new Promise((r) => (answer = r));
        }
        configure(c: { hardwareAcceleration: string }) {
          configured.push(c.hardwareAcceleration);
        }
        decode(c: { type: string }) {
          decoded.push(c.type);
        }
        close() {}
      },
    );
    vi.stubGlobal(
      'EncodedVideoChunk',
      class {
        constructor(init: object) {
          Object.assign(this, init);
        }
      },
    );
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
    const { m } = manager(null);
    m.bindCanvas(document.createElement('canvas'));
    const ch = { label: 'lowlat-video' } as { onmessage?: (e: { data: ArrayBuffer }) => void };
    (m as unknown as { lowlat: { setupViewer(c: unknown): void } }).lowlat.setupViewer(ch);
    const chunk = (kind: number) => {
      const b = new ArrayBuffer(14);
      new DataView(b).setUint8(0, kind);
      new Uint8Array(b, 9).set([0, 0, 0, 1, 0x65]);
      return b;
    };
    ch.onmessage!({ data: chunk(1) });
    ch.onmessage!({ data: chunk(0) });
    expect(configured).toEqual([]);

    // No hardware decoder: the one decoder made is a software one, and it gets the key frame.
    answer({ supported: false });
    await new Promise((r) => setTimeout(r, 0));
    ch.onmessage!({ data: chunk(0) });
    expect(configured).toEqual(['no-preference']);
    expect(decoded).toEqual(['key', 'delta', 'delta']);
  });
});

describe('RtcManager ends the native host session with the session shown', () => {
  function shell(invokeImpl: (cmd: string, args?: unknown) => Promise<unknown> = async () => null) {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const handlers = new Map<string, (p: unknown) => void>();
    const invoke = vi.fn(invokeImpl);
    window.__VELTRUN__ = {
      invoke,
      listen: vi.fn(async (e: string, h: (p: unknown) => void) => (handlers.set(e, h), () => {})),
    };
    resetRuntimeForTests();
    localStorage.setItem('vtr.nativeHost', '1');
    const calls = () => invoke.mock.calls.filter(([c]) => c === 'stop_host_session').map(([, a]) => a);
    return { invoke, handlers, calls };
  }

  afterEach(() => localStorage.removeItem('vtr.nativeHost'));

  it('a new page stops any session left behind; a teardown stops its own and releases input', async () => {
    const { calls } = shell();
    const { m, sig } = manager('555666777');
    expect(calls()).toEqual([{}]);
    await m.startSharing('555 666 777');
    m.disconnect();
    expect(calls()).toEqual([{}, { peerId: '555666777' }]);
    expect(sig.sent).toEqual([{ type: 'disconnect', sessionId: '555666777' }]);
  });

  it('a session that ended while it was starting is stopped as soon as the start answers', async () => {
    let finish: (v: unknown) => void = () => {};
    const { calls } = shell(async (cmd) => (cmd === 'start_host_session' ? new Promise((r) => (finish = r)) : null));
    const { m } = manager('555666777');
    const started = m.startSharing('555666777');
    m.cleanup();
    finish(null);
    await started;
    expect(calls().slice(1)).toEqual([{ peerId: '555666777' }, { peerId: '555666777' }]);
    expect(m.role).toBeNull();
  });

  it('a screen_request from the shown viewer starts the native session again, at most once in a while', async () => {
    vi.useFakeTimers();
    const { invoke } = shell();
    const { m, sig } = manager('555666777');
    await m.startSharing('555666777');
    const starts = () => invoke.mock.calls.filter(([c]) => c === 'start_host_session').length;
    expect(starts()).toBe(1);
    sig.deliver({ type: 'screen_request', fromId: '999888777' }); // not the session's viewer
    sig.deliver({ type: 'screen_request', fromId: '555666777' });
    sig.deliver({ type: 'screen_request', fromId: '555666777' }); // too soon
    expect(starts()).toBe(2);
    vi.advanceTimersByTime(5000);
    sig.deliver({ type: 'screen_request', fromId: '555666777' });
    expect(starts()).toBe(3);
    m.cleanup();
    vi.advanceTimersByTime(5000);
    sig.deliver({ type: 'screen_request', fromId: '555666777' }); // no session any more
    expect(starts()).toBe(3);
    vi.useRealTimers();
  });

  it('host-session-ended for the running peer ends the session here and tells the viewer', async () => {
    const { handlers } = shell();
    const { m, sig } = manager('555666777');
    const events: [string, unknown][] = [];
    m.onEvent((e, p) => events.push([e, p]));
    await m.startSharing('555666777');
    await Promise.resolve();
    handlers.get('host-session-ended')!({ peerId: '111222333', reason: 'connection-lost' });
    expect(m.role).toBe('host');
    handlers.get('host-session-ended')!({ peerId: '555666777', reason: 'connection-lost' });
    expect(m.role).toBeNull();
    expect(sig.sent).toEqual([{ type: 'disconnect', sessionId: '555666777' }]);
    expect(events.at(-1)).toEqual(['disconnected', { reason: 'connection-lost' }]);
  });
});

describe('RtcManager shows the files the app receives in a native host session', () => {
  it('asks about the offer and answers the app; shows progress, the kept file and a failure', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const handlers = new Map<string, (p: unknown) => void>();
    const invoke = vi.fn(async () => null);
    window.__VELTRUN__ = {
      invoke,
      listen: vi.fn(async (e: string, h: (p: unknown) => void) => (handlers.set(e, h), () => {})),
    };
    resetRuntimeForTests();
    localStorage.setItem('vtr.nativeHost', '1');
    try {
      const { m } = manager('555666777');
      const events: [string, unknown][] = [];
      m.onEvent((e, p) => events.push([e, p]));
      await m.startSharing('555666777', FULL_RIGHTS);
      m.authorizeHostSession('555666777', FULL_RIGHTS);
      await Promise.resolve();
      const file = handlers.get('host-session-file')!;
      const decisions = () =>
        (invoke.mock.calls as unknown[][]).filter(([c]) => c === 'host_session_file_decision').map(([, a]) => a);

      file({ peerId: '111222333', transferId: 'x', kind: 'offer', name: 'other.bin', size: 1 }); // not this session's viewer
      file({ peerId: '555666777', transferId: 't1', kind: 'offer', name: 'a.bin', size: 1000 });
      expect(events.map(([e]) => e)).toEqual(['file-receiving', 'file-offer']);
      m.answerFileOffer('t1', 'accept');
      await new Promise((r) => setTimeout(r, 0));
      expect(decisions()).toEqual([{ peerId: '555666777', transferId: 't1', accept: true }]);
      file({ peerId: '555666777', transferId: 't1', kind: 'progress', name: 'a.bin', bytes: 500, size: 1000 });
      file({
        peerId: '555666777',
        transferId: 't1',
        kind: 'done',
        name: 'a (1).bin',
        size: 1000,
        path: '/d/a (1).bin',
      });
      expect(events.filter(([e]) => e === 'file-received')).toEqual([
        ['file-received', { name: 'a (1).bin', size: 1000, transferId: 't1' }],
      ]);
      expect(events.some(([e, p]) => e === 'file-progress' && (p as { bytes: number }).bytes === 500)).toBe(true);

      // Failed while still asked about: the question goes, the failure shows, the app hears no.
      file({ peerId: '555666777', transferId: 't2', kind: 'offer', name: 'b.bin', size: 10 });
      file({ peerId: '555666777', transferId: 't2', kind: 'failed', name: 'b.bin', error: 'broken' });
      await new Promise((r) => setTimeout(r, 0));
      expect(events.filter(([e]) => e === 'file-offer-closed').map(([, p]) => p)).toEqual([
        { transferId: 't1' },
        { transferId: 't2' },
      ]);
      expect(events.at(-1)).toEqual(['file-failed', { name: 'b.bin', transferId: 't2', error: 'broken' }]);
      expect(decisions().at(-1)).toEqual({ peerId: '555666777', transferId: 't2', accept: false });
      m.cleanup();
    } finally {
      localStorage.removeItem('vtr.nativeHost');
    }
  });
});

describe('RtcManager reconnects only a session that is still shown', () => {
  it('a viewer whose session left the screen gives up instead of asking the host again', () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'info').mockImplementation(() => {});
    let shown: string | null = '555666777';
    const sig = fakeSignaling();
    const m = new Probe({
      signaling: sig.client,
      sessionPeerId: () => shown,
      turnCredentialUrl: () => 'http://x/api/turn-credential',
    });
    const events: string[] = [];
    m.onEvent((e) => events.push(e));
    m.store.setState({ role: 'viewer', peerId: '555666777' });
    (m as unknown as { peer: { scheduleReconnect(): void } }).peer.scheduleReconnect();
    vi.advanceTimersByTime(2000);
    expect(sig.sent).toEqual([{ type: 'screen_request', targetId: '555666777' }]);
    shown = null;
    (m as unknown as { peer: { scheduleReconnect(): void } }).peer.scheduleReconnect();
    vi.advanceTimersByTime(4000);
    expect(sig.sent.slice(1)).toEqual([{ type: 'disconnect', sessionId: '555666777' }]);
    expect(m.role).toBeNull();
    expect(events).toEqual(['reconnecting', 'reconnecting', 'cleanup', 'disconnected']);
    vi.useRealTimers();
  });
});
