import { describe, expect, it, vi } from 'vitest';
import { IceServerSource, STATIC_ICE_SERVERS } from '../../src/rtc/iceServers';
import { orderCodecs, qualityEncoding } from '../../src/rtc/sender';
import { AutoBitrateController } from '../../src/rtc/lowlat/bitrate';
import { readFrame, writeFrame } from '../../src/rtc/lowlat/framing';
import { computeStats, ZERO_COUNTERS } from '../../src/rtc/stats';
import { monitorHotkey, normalize, InputCapture, WheelNotches } from '../../src/screens/viewer/inputCapture';

describe('ICE server source', () => {
  const answer = (body: unknown, status = 200) =>
    vi.fn(async () => new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } }));
  const servers = [{ urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }];

  it.each([
    // ttl (s), minutes later, fetched again?
    [3660, 0.5, true], // cached for exactly 60 s: never more than a minute ahead
    [undefined, 22 * 60 + 58, false], // 23 h, reused until one minute before
    [undefined, 22 * 60 + 59.5, true],
    [0, 60, false],
    [7200, 58.5, false], // 7200 - 3600 = 1 h, minus the minute of margin
    [7200, 59.5, true],
  ])('ttl %s: a second request %s min later fetches again: %s', async (ttl, minutes, again) => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    let now = 1_000_000;
    const fetch = answer({ iceServers: servers, ...(ttl === undefined ? {} : { ttl }) });
    const src = new IceServerSource({ url: () => 'http://h/api/turn-credential', fetch, now: () => now });
    expect(await src.get()).toEqual(servers);
    now += minutes * 60_000;
    await src.get();
    expect(fetch).toHaveBeenCalledTimes(again ? 2 : 1);
    expect((fetch.mock.calls[0] as unknown[])[1]).toEqual({ cache: 'no-store' });
  });

  it("sends the latest session's token as a bearer token and asks again when it changes", async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    let token = '';
    const fetch = answer({ iceServers: servers, ttl: 86_400 });
    const src = new IceServerSource({
      url: () => 'http://h/api/turn-credential',
      fetch,
      token: () => token,
      now: () => 1_000_000,
    });
    await src.get(); // no session yet: no header
    token = 'a1.123456789.1700000000.abc';
    await src.get(); // a new session: its own credentials, though the old answer is still fresh
    await src.get();
    expect(fetch.mock.calls.map((c) => (c as unknown[])[1])).toEqual([
      { cache: 'no-store' },
      { cache: 'no-store', headers: { Authorization: 'Bearer a1.123456789.1700000000.abc' } },
    ]);
  });

  it('falls back to the static list on errors and bodies without an array, without caching it', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    for (const fetch of [
      answer({}, 503),
      answer({ iceServers: 'x' }),
      vi.fn(async () => {
        throw new Error('offline');
      }),
    ]) {
      const src = new IceServerSource({ url: () => 'http://h/x', fetch: fetch as unknown as typeof globalThis.fetch });
      expect(await src.get()).toBe(STATIC_ICE_SERVERS);
      await src.get();
      expect(fetch).toHaveBeenCalledTimes(2);
    }
    expect(STATIC_ICE_SERVERS.map((s) => String(s.urls).split(':').pop())).toEqual(['3478', '3478', '19302']);
  });
});

describe('sender tuning', () => {
  it('orders codecs VP9, H264, VP8, rest; stable within a rank', () => {
    const caps = ['video/VP8', 'video/H264', 'video/rtx', 'video/VP9', 'video/H264', 'video/red'].map(
      (mimeType, i) => ({ mimeType, i }),
    );
    expect(orderCodecs(caps).map((c) => `${c.mimeType}#${c.i}`)).toEqual([
      'video/VP9#3',
      'video/H264#1',
      'video/H264#4',
      'video/VP8#0',
      'video/rtx#2',
      'video/red#5',
    ]);
  });

  it.each([
    ['low', 1_000_000, { maxBitrate: 500_000, maxFramerate: 15 }],
    ['high', 1_000_000, { maxBitrate: 1_000_000, maxFramerate: 60 }],
    ['high', 3_000_000, { maxBitrate: 3_000_000, maxFramerate: 60 }],
    ['medium', 0, { maxBitrate: 2_000_000, maxFramerate: 30 }],
    ['auto', 1_000_000, { maxBitrate: 1_000_000 }],
    ['auto', 0, {}],
  ] as const)('%s with cap %d', (level, cap, expected) => {
    const base = { active: true, maxBitrate: 15_000_000, maxFramerate: 60 };
    expect(qualityEncoding(base, level, cap)).toEqual({ active: true, ...expected });
  });
});

describe('low-latency bitrate controller', () => {
  function encoder(start: number) {
    const e = {
      bitrate: start,
      updateBitrate(b: number) {
        const next = Math.min(12e6, Math.max(1.5e6, Math.round(b)));
        if (Math.abs(next - e.bitrate) >= e.bitrate * 0.1) e.bitrate = next;
      },
    };
    return e;
  }
  const mbps = (b: number) => Math.round(b / 10_000) / 100;

  it('steps down under congestion to the floor, up every third clean tick, and ignores small raises', () => {
    const e = encoder(12e6);
    const c = new AutoBitrateController(e);
    const down: number[] = [];
    for (let i = 0; i < 6; i++) {
      c.tick(i % 2 ? 200 : 10, i % 2 ? 0 : 5_000_000);
      down.push(mbps(e.bitrate));
    }
    expect(down).toEqual([8, 5.33, 3.56, 2.37, 1.58, 1.58]);
    const up: number[] = [];
    for (let i = 0; i < 15; i++) {
      c.tick(20, 0);
      if (i % 3 === 2) up.push(mbps(e.bitrate));
    }
    expect(up).toEqual([2.37, 3.56, 5.33, 8, 12]);
    const e11 = encoder(11e6);
    const c11 = new AutoBitrateController(e11);
    for (let i = 0; i < 3; i++) c11.tick(20, 0);
    expect(e11.bitrate).toBe(11e6);
  });
});

describe('low-latency framing', () => {
  it('round-trips; any kind byte other than 1 reads as delta; short messages are refused', () => {
    const data = new Uint8Array([0, 0, 0, 1, 0x67, 0x42]);
    const f = readFrame(writeFrame(true, 2 ** 40 + 7, data))!;
    expect([f.key, f.timestamp, Array.from(f.data)]).toEqual([true, 2 ** 40 + 7, Array.from(data)]);
    const m = writeFrame(true, 5, data);
    new Uint8Array(m)[0] = 2;
    expect(readFrame(m)!.key).toBe(false);
    expect(readFrame(new ArrayBuffer(8))).toBeNull();
  });
});

describe('statistics', () => {
  it('derives latency, rates and per-frame times from counter deltas', () => {
    const report = [
      { type: 'candidate-pair', state: 'succeeded', nominated: true, currentRoundTripTime: 0.0234 },
      {
        type: 'inbound-rtp',
        kind: 'video',
        framesPerSecond: 30,
        bytesReceived: 1_500_000,
        totalDecodeTime: 0.5,
        framesDecoded: 60,
        jitterBufferDelay: 1.2,
        jitterBufferEmittedCount: 60,
      },
      { type: 'inbound-rtp', kind: 'audio', bytesReceived: 99 },
    ];
    const prev = { bytes: 500_000, decodeTime: 0.2, framesDecoded: 0, jitterDelay: 1.2, jitterCount: 60 };
    const { stats, counters } = computeStats(report, prev, 2);
    expect(stats).toEqual({ latencyMs: 23, fps: 30, bandwidthMbps: 4, decodeMs: 5, jitterMs: 0 });
    expect(counters.bytes).toBe(1_500_000);
    expect(computeStats([], ZERO_COUNTERS, 2).stats).toEqual({
      latencyMs: 0,
      fps: 0,
      bandwidthMbps: 0,
      decodeMs: 0,
      jitterMs: 0,
    });
  });
});

describe('viewer input capture', () => {
  const box = { left: 100, top: 50, width: 400, height: 200 };

  it.each([
    [100, 50, 1920, 1080, { nx: 0, ny: 0, x: 0, y: 0 }],
    [50, 10, 1920, 1080, { nx: 0, ny: 0, x: 0, y: 0 }],
    [700, 400, 1920, 1080, { nx: 1, ny: 1, x: 1920, y: 1080 }],
    [300, 100, 1920, 1080, { nx: 0.5, ny: 0.25, x: 960, y: 270 }],
    [130, 70, 0, 0, { nx: 0.075, ny: 0.1, x: 30, y: 20 }], // before the first frame: page pixels of the box
  ])('(%d, %d) over a %dx%d frame', (x, y, w, h, expected) => {
    expect(normalize(x, y, box, w, h)).toEqual(expected);
  });

  it.each([
    [{ ctrlKey: true, altKey: true, code: 'Digit3', key: '3' }, 2, null],
    [{ ctrlKey: true, altKey: true, code: 'Digit3', key: '3' }, 3, 2],
    [{ ctrlKey: true, altKey: false, code: 'Digit1', key: '1' }, 3, null],
    [{ ctrlKey: true, altKey: true, code: 'Digit0', key: '0' }, 3, null],
  ])('hot-key %o with %d monitors -> %s', (e, n, expected) => {
    expect(monitorHotkey(e, n)).toBe(expected);
  });

  it('coalesces hover moves per frame, flushes before a press, sends every drag sample', () => {
    const sent: Record<string, unknown>[] = [];
    let frame: (() => void) | null = null;
    const el = { getBoundingClientRect: () => box } as unknown as HTMLElement;
    const cap = new InputCapture(
      { element: () => el },
      (e) => sent.push(e),
      (cb) => ((frame = cb), 1),
      () => {},
    );
    const pe = (x: number, y: number, extra: Record<string, unknown> = {}) =>
      ({
        clientX: x,
        clientY: y,
        button: 0,
        pointerId: 1,
        preventDefault() {},
        currentTarget: null,
        ...extra,
      }) as unknown as PointerEvent;
    cap.pointerMove(pe(120, 50));
    cap.pointerMove(pe(140, 50));
    cap.pointerDown(pe(140, 50));
    expect(sent.map((e) => [e.eventType, e.nx])).toEqual([
      ['mousemove', 0.1],
      ['mousedown', 0.1],
    ]);
    frame!(); // the frame callback finds nothing left to send
    expect(sent).toHaveLength(2);
    const samples = [pe(180, 50), pe(220, 50)];
    cap.pointerMove(pe(220, 50, { getCoalescedEvents: () => samples }));
    cap.pointerUp(pe(220, 50, { button: 0 }));
    expect(sent.slice(2).map((e) => [e.eventType, e.nx])).toEqual([
      ['mousemove', 0.2],
      ['mousemove', 0.3],
      ['mouseup', 0.3],
    ]);
    cap.pointerMove(pe(300, 50));
    cap.pointerMove(pe(500, 50));
    expect(sent).toHaveLength(5);
    frame!();
    expect(sent.slice(5)).toEqual([{ eventType: 'mousemove', nx: 1, ny: 0, x: 400, y: 0, button: 0 }]);
  });
});

describe('low-latency codec strings', () => {
  it.each([
    [1280, 720, 'avc1.42E01F'],
    [1920, 1080, 'avc1.42E028'],
    [2560, 1440, 'avc1.42E033'],
    [3840, 2160, 'avc1.42E033'],
  ])('%dx%d needs %s', async (w, h, codec) => {
    const { codecForSize } = await import('../../src/rtc/lowlat/support');
    expect(codecForSize(w, h)).toBe(codec);
  });

  it('reads profile and level from the sequence parameter set of a key chunk', async () => {
    const { codecFromAnnexB } = await import('../../src/rtc/lowlat/support');
    const au = new Uint8Array([0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x28, 0xda, 0, 0, 1, 0x68, 0xce]);
    expect(codecFromAnnexB(au)).toBe('avc1.42C028');
    expect(codecFromAnnexB(new Uint8Array([0, 0, 1, 0x65, 1, 2, 3, 4]))).toBeNull();
  });
});

describe('wheel notches', () => {
  const wheel = (deltaY: number, extra: { deltaMode?: number; wheelDeltaY?: number } = {}) => ({
    deltaX: 0,
    deltaY,
    deltaMode: 0,
    ...extra,
  });
  it.each([
    ['a mouse notch of 120 pixels', [wheel(120, { wheelDeltaY: -120 })], [1]],
    ['a mouse notch of 100 pixels (its notch count decides)', [wheel(100, { wheelDeltaY: -120 })], [1]],
    ['two notches in one event, upwards', [wheel(-240, { wheelDeltaY: 240 })], [-2]],
    ['fine touchpad deltas add up', [wheel(30), wheel(30), wheel(30), wheel(30), wheel(30)], [0, 0, 0, 1, 0]],
    ['lines: three make a notch', [wheel(1, { deltaMode: 1 }), wheel(2, { deltaMode: 1 })], [0, 1]],
    ['a change of direction drops the rest', [wheel(100), wheel(-30), wheel(100)], [0, 0, 0]],
    ['not a number', [wheel(Number.NaN)], [0]],
  ])('%s', (_name, events, notches) => {
    const w = new WheelNotches();
    expect(events.map((e) => w.take(e).y + 0)).toEqual(notches);
  });

  it('one notch leaves as one host notch (40 units); nothing is sent below a notch', () => {
    const sent: Record<string, unknown>[] = [];
    const cap = new InputCapture(
      { element: () => null },
      (e) => sent.push(e),
      () => 1,
      () => {},
    );
    const ev = (deltaY: number, wheelDeltaY?: number) =>
      ({ deltaX: 0, deltaY, deltaMode: 0, wheelDeltaY, preventDefault: () => {} }) as unknown as WheelEvent;
    cap.wheel(ev(120, -120));
    cap.wheel(ev(50));
    cap.wheel(ev(-120, 120));
    expect(sent).toEqual([
      { eventType: 'wheel', deltaX: 0, deltaY: 40 },
      { eventType: 'wheel', deltaX: 0, deltaY: -40 },
    ]);
  });
});
