// The manager's own machinery around a fake peer connection: held candidates, clipboard gating.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { RtcManager } from '../../src/rtc/manager';
import { FULL_RIGHTS } from '../../src/rtc/sessionRights';
import {
  BINARY_CHUNK_BYTES,
  bytesToBase64,
  FILE_DAMAGED,
  FILE_REFUSED,
  SENT_BEFORE_ANSWER,
  sha256Hex,
  textChunkAt,
} from '../../src/rtc/fileTransfer';
import { resetRuntimeForTests } from '../../src/lib/runtime';
import { guardSession } from '../../src/app/sessionGuard';
import { createStore } from 'zustand/vanilla';
import type { SignalingClient } from '../../src/signaling/client';
import type { ServerMessage } from '../../src/signaling/protocol';
import { NO_RIGHTS } from '../../src/rtc/hostRights';
import { FakeChannel } from './fakeChannel';

const log: string[] = [];

class FakePc {
  remoteDescription: unknown = null;
  signalingState = 'stable';
  connectionState = 'new';
  ondatachannel: ((e: { channel: FakeChannel }) => void) | null = null;
  constructor() {
    log.push('new pc');
  }
  async setRemoteDescription(d: { type: string }) {
    await new Promise((r) => setTimeout(r, 5));
    this.remoteDescription = d;
    log.push(`remote ${d.type}`);
  }
  async addIceCandidate(c: { candidate: string }) {
    log.push(this.remoteDescription ? `add ${c.candidate}` : `EARLY ${c.candidate}`);
  }
  async createAnswer() {
    return { type: 'answer', sdp: 'v=0 answer' };
  }
  async setLocalDescription() {}
  close() {}
  getSenders() {
    return [];
  }
}

function setup(clipboardSync = true) {
  let deliver: (m: ServerMessage) => void = () => {};
  const sent: Record<string, unknown>[] = [];
  const signaling = {
    subscribe: (h: (m: ServerMessage) => void) => ((deliver = h), () => {}),
    send: (m: Record<string, unknown>) => sent.push(m),
  } as unknown as SignalingClient;
  const m = new RtcManager({
    signaling,
    sessionPeerId: () => '222333444',
    turnCredentialUrl: () => 'http://127.0.0.1:1/api/turn-credential',
    clipboardSync: () => clipboardSync,
  });
  return { m, sent, deliver: (x: ServerMessage) => deliver(x) };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
  delete window.__VELTRUN__;
  resetRuntimeForTests();
  log.length = 0;
});

function quiet() {
  for (const k of ['info', 'warn', 'error'] as const) vi.spyOn(console, k).mockImplementation(() => {});
}

/** A viewer in the desktop runtime whose bridge is `invoke`, answering an offer, its control channel open (fake timers from here). */
async function viewerWithChannel(invoke: (cmd: string, args?: never) => Promise<unknown>, clipboardSync = true) {
  quiet();
  vi.stubGlobal('RTCPeerConnection', FakePc);
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => new Response('{}', { status: 500 })),
  );
  window.__VELTRUN__ = { invoke, listen: vi.fn(async () => () => {}) };
  resetRuntimeForTests();
  const { m, deliver } = setup(clipboardSync);
  deliver({ type: 'offer', fromId: '222333444', sdp: 'v=0 offer' });
  await vi.waitFor(() => expect(log).toContain('remote offer'));
  vi.useFakeTimers();
  const pc = pcOf(m);
  const ch = new FakeChannel('input');
  pc.ondatachannel!({ channel: ch });
  ch.open();
  return { m, ch };
}

/** The manager's current (fake) peer connection. */
const pcOf = (m: RtcManager) => (m as unknown as { peer: { pc: FakePc } }).peer.pc;

const sentClipboardTexts = (ch: FakeChannel) =>
  ch.sent.filter((d) => typeof d === 'string' && d.includes('clipboard-text'));

describe('RtcManager viewer role', () => {
  it('holds candidates that arrive before the remote description and applies them after it', async () => {
    quiet();
    vi.stubGlobal('RTCPeerConnection', FakePc);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{}', { status: 500 })),
    );
    const { m, sent, deliver } = setup();
    deliver({ type: 'offer', fromId: '222333444', sdp: 'v=0 offer' });
    deliver({ type: 'ice_candidate', fromId: '222333444', candidate: { candidate: 'c1', sdpMid: '0' } });
    await vi.waitFor(() => expect(log).toContain('new pc'));
    deliver({ type: 'ice_candidate', fromId: '222333444', candidate: { candidate: 'c2', sdpMid: '0' } });
    await vi.waitFor(() => expect(sent.some((s) => s.type === 'answer')).toBe(true));
    deliver({ type: 'ice_candidate', fromId: '222333444', candidate: { candidate: 'c3', sdpMid: '0' } });
    deliver({ type: 'ice_candidate', fromId: '999999999', candidate: { candidate: 'evil', sdpMid: '0' } });
    await vi.waitFor(() => expect(log).toContain('add c3'));
    expect(log).toEqual(['new pc', 'remote offer', 'add c1', 'add c2', 'add c3']);
    expect(sent.find((s) => s.type === 'answer')).toEqual({ type: 'answer', targetId: '222333444', sdp: 'v=0 answer' });
    expect([m.role, m.peerId, m.state]).toEqual(['viewer', '222333444', 'answer-sent']);
    m.cleanup();
  });

  it.each([true, false])(
    'clipboardSync %s: clipboard read and sent only while on; received text applied only while on',
    async (sync) => {
      const invoke = vi.fn(async (cmd: string) => (cmd === 'platform.clipboard.read_text' ? 'local text' : null));
      const { m, ch } = await viewerWithChannel(invoke, sync);
      ch.onmessage!({ data: JSON.stringify({ type: 'clipboard-text', text: 'remote text' }) });
      await vi.advanceTimersByTimeAsync(3100);
      const commands = invoke.mock.calls.map((c) => c[0]);
      const sentTexts = sentClipboardTexts(ch);
      if (sync) {
        expect(commands).toContain('platform.clipboard.read_text');
        expect(invoke).toHaveBeenCalledWith('platform.clipboard.write_text', { text: 'remote text' });
        expect(sentTexts).toEqual([JSON.stringify({ type: 'clipboard-text', text: 'local text' })]);
      } else {
        expect(commands.filter((c) => c.startsWith('platform.clipboard') || c === 'clipboard_get_files')).toEqual([]);
        expect(sentTexts).toEqual([]);
      }
      m.cleanup();
    },
  );

  it('a text received while the local clipboard is being read is neither echoed nor overwritten by the stale read', async () => {
    let clip = 'local A';
    let held: (() => void) | null = null; // a read in flight, answered with the text from its start
    const invoke = vi.fn(async (cmd: string, args?: { text?: string }) => {
      if (cmd === 'platform.clipboard.read_text') {
        const atStart = clip;
        if (invoke.mock.calls.filter((c) => c[0] === cmd).length !== 2) return atStart;
        return new Promise<string>((resolve) => (held = () => resolve(atStart)));
      }
      if (cmd === 'platform.clipboard.write_text') clip = args?.text ?? '';
      return null;
    });
    const { m, ch } = await viewerWithChannel(invoke);
    await vi.advanceTimersByTimeAsync(3100); // the first read sends A; the second is held
    expect(held).not.toBeNull();
    ch.onmessage!({ data: JSON.stringify({ type: 'clipboard-text', text: 'remote B' }) });
    await vi.advanceTimersByTimeAsync(0);
    held!();
    await vi.advanceTimersByTimeAsync(6000);
    expect(sentClipboardTexts(ch)).toEqual([JSON.stringify({ type: 'clipboard-text', text: 'local A' })]);
    expect(clip).toBe('remote B');
    m.cleanup();
  });

  it('an incoming file waits for the user: refused, kept once accepted, "always" skips the question; a file not kept is reported failed to the sender', async () => {
    let keep: 'ok' | 'fail' = 'ok';
    const invoke = vi.fn(async (cmd: string, args?: { fileName?: string }) => {
      if (cmd !== 'clipboard_receive_file') return null;
      if (keep === 'fail') throw '받은 파일을 저장하지 못했습니다 (No space left on device)';
      return { path: `/home/u/Downloads/${args?.fileName}`, name: args?.fileName };
    });
    const { m } = await viewerWithChannel(invoke);
    const events: [string, Record<string, unknown>][] = [];
    m.onEvent((e, p) => events.push([e, p]));
    const pc = pcOf(m);
    const sha256 = await sha256Hex(new TextEncoder().encode('hi'));
    const send = async (id: string) => {
      const ch = new FakeChannel('file-transfer');
      pc.ondatachannel!({ channel: ch });
      ch.onmessage!({
        data: JSON.stringify({
          type: 'file-start',
          transferId: id,
          fileName: `${id}.txt`,
          size: 2,
          totalChunks: 1,
          sha256,
        }),
      });
      ch.onmessage!({
        data: JSON.stringify({ type: 'file-chunk', transferId: id, index: 0, chunk: 'aGk=', total: 1 }),
      });
      ch.readyState = 'open';
      return ch;
    };
    const acks = (ch: FakeChannel) => ch.sent.map((d) => JSON.parse(String(d)));
    const offered = () => events.filter(([e]) => e === 'file-offer').map(([, p]) => p.transferId);

    const a = await send('a');
    await vi.waitFor(() => expect(offered()).toEqual(['a']));
    m.answerFileOffer('a', 'refuse');
    await vi.waitFor(() =>
      expect(acks(a)).toEqual([{ type: 'file-ack', transferId: 'a', ok: false, error: FILE_REFUSED }]),
    );

    const b = await send('b');
    await vi.waitFor(() => expect(offered()).toEqual(['a', 'b']));
    m.answerFileOffer('b', 'always');
    await vi.waitFor(() =>
      expect(acks(b)).toEqual([
        { type: 'file-accept', transferId: 'b' },
        { type: 'file-ack', transferId: 'b', ok: true },
      ]),
    );
    expect(invoke).toHaveBeenCalledWith('clipboard_receive_file', { fileName: 'b.txt', data: 'aGk=', size: 2, sha256 });

    keep = 'fail';
    const c = await send('c');
    await vi.waitFor(() =>
      expect(acks(c)).toEqual([
        { type: 'file-accept', transferId: 'c' },
        {
          type: 'file-ack',
          transferId: 'c',
          ok: false,
          error: '받은 파일을 저장하지 못했습니다 (No space left on device)',
        },
      ]),
    );
    expect(offered()).toEqual(['a', 'b']);
    expect(events.filter(([e]) => e === 'file-received').map(([, p]) => p.name)).toEqual(['b.txt']);
    m.cleanup();
  });
});

describe('an incoming file before its answer', () => {
  it('a sender that pushes three chunks before the user answered is refused, and nothing is kept', async () => {
    const invoke = vi.fn(async (_cmd: string) => null);
    const { m } = await viewerWithChannel(invoke);
    const events: [string, Record<string, unknown>][] = [];
    m.onEvent((e, p) => events.push([e, p]));
    const data = Uint8Array.from({ length: 3 * 48_000 }, (_, i) => i & 0xff);
    const ch = new FakeChannel('file-transfer');
    ch.readyState = 'open';
    pcOf(m).ondatachannel!({ channel: ch });
    const message = (msg: Record<string, unknown>) => ch.onmessage!({ data: JSON.stringify(msg) });
    message({
      type: 'file-start',
      transferId: 'early',
      fileName: '\u202egpj.exe',
      size: data.length,
      totalChunks: 3,
      sha256: await sha256Hex(data),
    });
    for (let index = 0; index < 3; index++)
      message({ type: 'file-chunk', transferId: 'early', index, chunk: textChunkAt(data, index), total: 3 });
    await vi.waitFor(() =>
      expect(ch.sent.map((d) => JSON.parse(String(d)))).toEqual([
        { type: 'file-ack', transferId: 'early', ok: false, error: SENT_BEFORE_ANSWER },
      ]),
    );
    // The question shows the cleaned name and goes with the refusal; an answer now keeps nothing.
    expect(events.find(([e]) => e === 'file-offer')?.[1]).toMatchObject({ name: 'gpj.exe' });
    m.answerFileOffer('early', 'accept');
    await vi.advanceTimersByTimeAsync(100);
    expect(invoke.mock.calls.filter(([c]) => c === 'clipboard_receive_file')).toEqual([]);
    expect(events.filter(([e]) => e === 'file-failed').map(([, p]) => p.error)).toEqual([SENT_BEFORE_ANSWER]);
    m.cleanup();
  });
});

describe('the session store and its one teardown', () => {
  it('shows the viewer session as it goes, and every part of it ends with the teardown', async () => {
    const invoke = vi.fn(async (cmd: string) => (cmd === 'platform.clipboard.read_text' ? 'local' : null));
    const { m, ch } = await viewerWithChannel(invoke);
    const seen: string[] = [];
    m.subscribe(() => seen.push(`${m.state}/${m.dcState}`));
    const pc = pcOf(m);
    const keys = new FakeChannel('input-keys');
    const transfer = new FakeChannel('clipboard-files');
    pc.ondatachannel!({ channel: keys });
    pc.ondatachannel!({ channel: transfer });
    keys.open();
    transfer.open();
    ch.onmessage!({ data: JSON.stringify({ type: 'monitor-list', monitors: [{ index: 0, name: 'A' }] }) });
    expect([m.role, m.peerId, m.state, m.dcState]).toEqual(['viewer', '222333444', 'answer-sent', 'open']);
    expect(m.monitors).toEqual([{ index: 0, name: 'A' }]);

    // A key goes on the key channel, a move in the compact form on the control channel.
    m.sendInput({ eventType: 'keydown', key: 'a' });
    m.sendInput({ eventType: 'mousemove', nx: 0.5, ny: 0.5 });
    expect(keys.sent).toEqual([JSON.stringify({ eventType: 'keydown', key: 'a' })]);
    expect(ch.sent.some((d) => d instanceof ArrayBuffer)).toBe(true);

    m.cleanup();
    expect([m.role, m.peerId, m.state, m.dcState, m.monitors]).toEqual([null, null, 'idle', 'none', []]);
    expect([ch.readyState, keys.readyState, transfer.readyState]).toEqual(['closed', 'closed', 'closed']);
    expect(seen.at(-1)).toBe('idle/none');
    // Nothing of the session runs on: no clipboard poll, no keepalive.
    const calls = invoke.mock.calls.length;
    const sent = ch.sent.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(invoke.mock.calls.length).toBe(calls);
    expect(ch.sent.length).toBe(sent);
  });
});

describe('the session guard', () => {
  it('ends a connection that outlived its session once, and sees no half-ended session on the way', async () => {
    const { m } = await viewerWithChannel(vi.fn(async () => null));
    const pc = pcOf(m);
    pc.ondatachannel!({ channel: new FakeChannel('lowlat-video') });
    const app = createStore<{ session: { phase: string } }>()(() => ({ session: { phase: 'active' } }));
    const cleanups = vi.spyOn(m, 'cleanup');
    const seen: (string | null)[] = [];
    m.subscribe(() => seen.push(m.role));
    const off = guardSession(app as unknown as Parameters<typeof guardSession>[0], m);
    app.setState({ session: { phase: 'idle' } });
    expect(cleanups).toHaveBeenCalledTimes(1);
    expect(seen).toEqual([null]);
    expect([m.role, m.state, m.lowLatencyActive]).toEqual([null, 'idle', false]);
    off();
  });
});

describe('files on a channel of their own', () => {
  const body = Uint8Array.from({ length: 3 * BINARY_CHUNK_BYTES + 100 }, (_, i) => (i * 31 + 7) & 0xff);
  // The wire between the sender's channel and the receiver's: binary frames arrive as ArrayBuffers.
  const copy = (d: unknown) => (d instanceof Uint8Array ? d.slice().buffer : d);

  it.each([
    ['arrives identical', (frames: unknown[]) => frames, null],
    [
      'with a frame lost on the way is reported failed on both sides',
      (frames: unknown[]) => frames.filter((_, i) => i !== 2),
      FILE_DAMAGED,
    ],
    [
      'with a changed byte is reported failed on both sides',
      (frames: unknown[]) =>
        frames.map((f, i) => {
          if (i !== 3) return f;
          const b = new Uint8Array(f as ArrayBuffer);
          b[10] ^= 1;
          return b.buffer;
        }),
      FILE_DAMAGED,
    ],
    [
      'cut short (the last frame shorter) is reported failed on both sides',
      (frames: unknown[]) => frames.map((f, i) => (i === 4 ? (f as ArrayBuffer).slice(0, 50) : f)),
      FILE_DAMAGED,
    ],
  ])('a file of several binary frames %s', async (_name, wire, error) => {
    const kept: { fileName: string; data: string; size: number; sha256: string }[] = [];
    const invoke = vi.fn(async (cmd: string, args?: never) => {
      if (cmd !== 'clipboard_receive_file') return null;
      const a = args as unknown as { fileName: string; data: string; size: number; sha256: string };
      kept.push(a);
      return { path: `/home/u/Downloads/${a.fileName}`, name: a.fileName };
    });
    const { m } = await viewerWithChannel(invoke);
    const events: [string, Record<string, unknown>][] = [];
    m.onEvent((e, p) => {
      events.push([e, p]);
      if (e === 'file-offer') m.answerFileOffer(String(p.transferId), 'accept');
    });
    const pc = pcOf(m) as FakePc & { createDataChannel?: unknown };
    const out = new FakeChannel('file-transfer');
    const into = new FakeChannel('file-transfer');
    into.readyState = 'open';
    into.send = (d: unknown) => queueMicrotask(() => out.onmessage?.({ data: d }));
    pc.createDataChannel = () => {
      queueMicrotask(() => {
        out.readyState = 'open';
        out.dispatchEvent(new Event('open'));
        pc.ondatachannel!({ channel: into });
      });
      return out;
    };
    const sending = m.sendFileFromPicker(new File([body], 'big.bin'));
    sending.catch(() => {});
    const carried = () => wire([out.sent[0], ...out.sent.slice(1).map(copy)]);
    // The start and one frame, then the rest once the receiver's user accepted.
    await vi.waitFor(() => expect(out.sent.length).toBe(2));
    await vi.advanceTimersByTimeAsync(100);
    expect(out.sent.length).toBe(2);
    for (const d of carried()) into.onmessage!({ data: d });
    await vi.waitFor(() => expect(out.sent.length).toBe(5));
    const [start, ...frames] = out.sent;
    expect(JSON.parse(String(start))).toMatchObject({
      type: 'file-start',
      fileName: 'big.bin',
      size: body.length,
      totalChunks: 4,
      chunkBytes: BINARY_CHUNK_BYTES,
      sha256: await sha256Hex(body),
    });
    expect(frames.map((f) => (f as Uint8Array).length)).toEqual([
      BINARY_CHUNK_BYTES,
      BINARY_CHUNK_BYTES,
      BINARY_CHUNK_BYTES,
      100,
    ]);
    for (const d of carried().slice(2)) into.onmessage!({ data: d });

    if (error === null) {
      await expect(sending).resolves.toBeTypeOf('string');
      expect(kept).toEqual([
        { fileName: 'big.bin', data: bytesToBase64(body), size: body.length, sha256: await sha256Hex(body) },
      ]);
      expect(events.filter(([e]) => e === 'file-received').map(([, p]) => p.size)).toEqual([body.length]);
    } else {
      await expect(sending).rejects.toThrow(error);
      expect(kept).toEqual([]);
      expect(events.filter(([e]) => e === 'file-failed').map(([, p]) => p.error)).toEqual([error]);
    }
    const progress = events.filter(([e]) => e === 'file-progress').map(([, p]) => p);
    expect(progress.every((p) => p.size === body.length && Number(p.bytes) <= body.length)).toBe(true);
    m.cleanup();
  });

  it('a sender whose channel closes mid-file fails with the channel, and sends nothing after it', async () => {
    const { m } = await viewerWithChannel(vi.fn(async () => null));
    const pc = pcOf(m) as FakePc & { createDataChannel?: unknown };
    const out = new FakeChannel('file-transfer');
    // A full queue: the sender waits for the low-water event, and the channel closes instead.
    out.send = (d: unknown) => {
      out.sent.push(d);
      if (typeof d !== 'string') out.bufferedAmount = 8 << 20;
    };
    pc.createDataChannel = () => {
      queueMicrotask(() => {
        out.readyState = 'open';
        out.dispatchEvent(new Event('open'));
      });
      return out;
    };
    const sending = m.sendFileFromPicker(new File([body], 'big.bin'));
    sending.catch(() => {});
    await vi.waitFor(() => expect(out.sent.length).toBe(2));
    out.readyState = 'closed';
    out.dispatchEvent(new Event('close'));
    await expect(sending).rejects.toThrow('DataChannel closed');
    expect(out.sent.length).toBe(2);
    m.cleanup();
  });
});

describe('clipboard text and files with a native host', () => {
  const parsed = (ch: FakeChannel) => ch.sent.map((d) => JSON.parse(String(d)));

  it("the viewer sends clipboard text and files on the host's clipboard-files channel, takes its answers and its messages there", async () => {
    const invoke = vi.fn(async (cmd: string) => (cmd === 'platform.clipboard.read_text' ? 'viewer text' : null));
    const { m, ch } = await viewerWithChannel(invoke);
    const pc = pcOf(m) as FakePc & { createDataChannel?: unknown };
    const created: string[] = [];
    pc.createDataChannel = (label: string) => (created.push(label), new FakeChannel(label));
    const transfer = new FakeChannel('clipboard-files');
    pc.ondatachannel!({ channel: transfer });
    transfer.open();
    await vi.advanceTimersByTimeAsync(1600);
    expect(parsed(transfer)).toEqual([{ type: 'clipboard-text', text: 'viewer text' }]);
    expect(sentClipboardTexts(ch)).toEqual([]);

    // Text from the host lands on this clipboard and is not sent back.
    transfer.onmessage!({ data: JSON.stringify({ type: 'clipboard-text', text: 'host text' }) });
    await vi.advanceTimersByTimeAsync(0);
    expect(invoke).toHaveBeenCalledWith('platform.clipboard.write_text', { text: 'host text' });

    // A file: start and chunks on the same channel, done when the host's answer comes back.
    const bytes = new TextEncoder().encode('file body');
    const sending = m.sendFile('a.txt', btoa('file body'));
    await vi.waitFor(() => expect(parsed(transfer).some((x) => x.type === 'file-chunk')).toBe(true));
    const start = parsed(transfer).find((x) => x.type === 'file-start');
    expect(start).toMatchObject({
      fileName: 'a.txt',
      size: bytes.length,
      totalChunks: 1,
      sha256: await sha256Hex(bytes),
    });
    transfer.onmessage!({ data: JSON.stringify({ type: 'file-ack', transferId: 'other', ok: false }) });
    transfer.onmessage!({ data: JSON.stringify({ type: 'file-ack', transferId: start.transferId, ok: true }) });
    await expect(sending).resolves.toBe(start.transferId);
    expect(created).toEqual([]);

    // A refusal is the sender's error; a channel that closes fails what still waits.
    const refused = m.sendFile('b.txt', btoa('b'));
    await vi.waitFor(() => expect(parsed(transfer).filter((x) => x.type === 'file-start')).toHaveLength(2));
    const second = parsed(transfer).filter((x) => x.type === 'file-start')[1];
    transfer.onmessage!({
      data: JSON.stringify({ type: 'file-ack', transferId: second.transferId, ok: false, error: FILE_REFUSED }),
    });
    await expect(refused).rejects.toThrow(FILE_REFUSED);
    const cut = m.sendFile('c.txt', btoa('c'));
    await vi.waitFor(() => expect(parsed(transfer).filter((x) => x.type === 'file-start')).toHaveLength(3));
    transfer.readyState = 'closed';
    transfer.onclose!();
    await expect(cut).rejects.toThrow('DataChannel closed');
    m.cleanup();
  });

  it("a host page with a native session handles the viewer's clipboard and file messages and answers through host_session_send", async () => {
    quiet();
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{}', { status: 500 })),
    );
    const handlers = new Map<string, (p: unknown) => void>();
    const invoke = vi.fn(async (cmd: string, args?: { fileName?: string }) => {
      if (cmd === 'platform.clipboard.read_text') return 'host text';
      if (cmd === 'clipboard_receive_file')
        return { path: `/home/u/Downloads/${args?.fileName}`, name: args?.fileName };
      return null;
    });
    window.__VELTRUN__ = {
      invoke,
      listen: vi.fn(async (e: string, h: (p: unknown) => void) => (handlers.set(e, h), () => {})),
    };
    resetRuntimeForTests();
    localStorage.setItem('vtr.nativeHost', '1');
    try {
      const { m } = setup();
      const events: [string, Record<string, unknown>][] = [];
      m.onEvent((e, p) => events.push([e, p]));
      await m.startSharing('222333444', FULL_RIGHTS);
      await vi.waitFor(() => expect(handlers.has('host-session-message')).toBe(true));
      const sends = () => invoke.mock.calls.filter(([c]) => c === 'host_session_send').map(([, a]) => a);
      const fromViewer = (message: unknown, peerId = '222333444') =>
        handlers.get('host-session-message')!({ peerId, message });

      // Nothing goes out before the channel is open; then the clipboard poll sends through the session.
      vi.useFakeTimers();
      handlers.get('host-session-channel')!({ peerId: '111111111', open: true });
      await vi.advanceTimersByTimeAsync(1600);
      expect(sends()).toEqual([]);
      handlers.get('host-session-channel')!({ peerId: '222333444', open: true });
      await vi.advanceTimersByTimeAsync(1600);
      // Nor before the viewer was granted its rights (the native session got none either).
      expect(sends()).toEqual([]);
      expect(invoke.mock.calls.filter(([c]) => c === 'set_host_session_rights')).toEqual([
        ['set_host_session_rights', { peerId: '222333444', rights: NO_RIGHTS }],
      ]);
      m.authorizeHostSession('222333444', FULL_RIGHTS);
      expect(invoke).toHaveBeenLastCalledWith('set_host_session_rights', { peerId: '222333444', rights: FULL_RIGHTS });
      await vi.advanceTimersByTimeAsync(1600);
      expect(sends()).toEqual([{ peerId: '222333444', message: { type: 'clipboard-text', text: 'host text' } }]);
      vi.useRealTimers();

      // The viewer's text lands on the clipboard; a message naming another peer is dropped.
      fromViewer({ type: 'clipboard-text', text: 'from someone else' }, '999888777');
      fromViewer({ type: 'clipboard-text', text: 'viewer text' });
      await vi.waitFor(() =>
        expect(invoke).toHaveBeenCalledWith('platform.clipboard.write_text', { text: 'viewer text' }),
      );
      expect(invoke).not.toHaveBeenCalledWith('platform.clipboard.write_text', { text: 'from someone else' });

      // A file: the user is asked, the checked file is kept, the answer goes back through the session.
      const sha256 = await sha256Hex(new TextEncoder().encode('hi'));
      fromViewer({ type: 'file-start', transferId: 't1', fileName: 'hi.txt', size: 2, totalChunks: 1, sha256 });
      fromViewer({ type: 'file-chunk', transferId: 't1', index: 0, chunk: 'aGk=', total: 1 });
      await vi.waitFor(() => expect(events.some(([e]) => e === 'file-offer')).toBe(true));
      m.answerFileOffer('t1', 'accept');
      await vi.waitFor(() =>
        expect(sends().at(-1)).toEqual({
          peerId: '222333444',
          message: { type: 'file-ack', transferId: 't1', ok: true },
        }),
      );
      expect(invoke).toHaveBeenCalledWith('clipboard_receive_file', {
        fileName: 'hi.txt',
        data: 'aGk=',
        size: 2,
        sha256,
      });

      // A file of this page goes out the same way and completes on the viewer's answer.
      const sending = m.sendFile('out.txt', btoa('out'));
      await vi.waitFor(() =>
        expect(sends().some((s) => (s as { message: { type: string } }).message.type === 'file-chunk')).toBe(true),
      );
      const start = (
        sends().find((s) => (s as { message: { type: string } }).message.type === 'file-start') as {
          message: { transferId: string };
        }
      ).message;
      fromViewer({ type: 'file-ack', transferId: start.transferId, ok: true });
      await expect(sending).resolves.toBe(start.transferId);

      // After the session ends nothing is taken any more.
      const before = invoke.mock.calls.length;
      m.cleanup();
      fromViewer({ type: 'clipboard-text', text: 'late' });
      await new Promise((r) => setTimeout(r, 10));
      expect(invoke.mock.calls.slice(before).filter(([c]) => c !== 'stop_host_session')).toEqual([]);
    } finally {
      localStorage.removeItem('vtr.nativeHost');
    }
  });
});
