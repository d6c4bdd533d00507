// The viewer's rights in one session: the value and its checks, what a web host drops (and counts)
// of a viewer that sends anyway, a right withdrawn mid-session, the viewer told, and the native
// session handed every change.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { RtcManager } from '../../src/rtc/manager';
import {
  describeRights,
  FILES_NOT_GRANTED,
  FULL_RIGHTS,
  readRights,
  RightsGate,
  VIEW_ONLY,
  withdrawnRights,
  withRight,
  type SessionRights,
} from '../../src/rtc/sessionRights';
import { decodeControl } from '../../src/rtc/controlProtocol';
import { writeCompact } from '../../src/rtc/compactInput';
import { mergeSettings } from '../../src/stores/persist';
import { defaultSettings } from '../../src/stores/appStore';
import { resetRuntimeForTests } from '../../src/lib/runtime';
import type { SignalingClient } from '../../src/signaling/client';
import { FakeChannel } from './fakeChannel';

/** A host's connection: the channels it opens, the viewer's it is handed. */
class FakeHostPc {
  channels: FakeChannel[] = [];
  ondatachannel: ((e: { channel: FakeChannel }) => void) | null = null;
  connectionState = 'new';
  signalingState = 'stable';
  createDataChannel(label: string) {
    const ch = new FakeChannel(label);
    this.channels.push(ch);
    return ch;
  }
  addTrack() {
    return {};
  }
  getTransceivers() {
    return [];
  }
  getSenders() {
    return [];
  }
  async createOffer() {
    return { type: 'offer', sdp: 'v=0 offer' };
  }
  async setLocalDescription() {}
  close() {}
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.__VELTRUN__;
  localStorage.removeItem('vtr.nativeHost');
  resetRuntimeForTests();
});

function quiet() {
  for (const k of ['info', 'warn', 'error'] as const) vi.spyOn(console, k).mockImplementation(() => {});
}

function signaling() {
  const sent: Record<string, unknown>[] = [];
  const client = { subscribe: () => () => {}, send: (m: Record<string, unknown>) => sent.push(m) };
  return { client: client as unknown as SignalingClient, sent };
}

/** A web-path host in the desktop runtime sharing with 222333444 under `rights`, its channels open. */
async function webHost(rights: SessionRights) {
  quiet();
  const invoke = vi.fn(async (cmd: string, _args?: unknown) => {
    if (cmd === 'start_host_session') throw new Error('no native session here');
    if (cmd === 'get_monitors') return [];
    if (cmd === 'clipboard_receive_file') return { name: 'x' };
    return null;
  });
  window.__VELTRUN__ = { invoke, listen: vi.fn(async () => () => {}) };
  resetRuntimeForTests();
  let pc: FakeHostPc | null = null;
  vi.stubGlobal(
    'RTCPeerConnection',
    class extends FakeHostPc {
      constructor() {
        super();
        pc = this;
      }
    },
  );
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => new Response('{}', { status: 500 })),
  );
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: { getDisplayMedia: async () => ({ getTracks: () => [], getVideoTracks: () => [] }) },
  });
  const sig = signaling();
  const m = new RtcManager({
    signaling: sig.client,
    sessionPeerId: () => '222333444',
    turnCredentialUrl: () => 'http://127.0.0.1:1/api/turn-credential',
  });
  const events: string[] = [];
  m.onEvent((e) => events.push(e));
  await m.startSharing('222333444', rights);
  m.authorizeHostSession('222333444', rights); // the host's user consented
  const host = pc as unknown as FakeHostPc;
  const [control, keys] = host.channels;
  control.open();
  keys.open();
  await Promise.resolve();
  const calls = (cmd: string) => invoke.mock.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  /** A channel the viewer opens (a file's own), handed to the host. */
  const viewerChannel = (label: string) => {
    const ch = new FakeChannel(label);
    ch.readyState = 'open';
    host.ondatachannel!({ channel: ch });
    return ch;
  };
  return { m, control, keys, calls, events, viewerChannel, sig };
}

const fileStart = (transferId: string) => ({
  type: 'file-start',
  transferId,
  fileName: 'a.bin',
  size: 3,
  totalChunks: 1,
  sha256: '039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81',
  chunkBytes: 65536,
});

/** What a viewer that ignores its own screen sends: every kind of message the rights cover. */
async function sendEverything(t: Awaited<ReturnType<typeof webHost>>, n: number) {
  t.control.receive({ eventType: 'mousemove', x: 1, y: 1 });
  t.control.receive(writeCompact({ eventType: 'mousemove', nx: 0.5, ny: 0.5 })!);
  t.keys.receive({ eventType: 'keydown', key: 'a', code: 'KeyA' });
  t.control.receive({ type: 'clipboard-text', text: `viewer text ${n}` });
  t.control.receive({ ...fileStart(`ctl-${n}`), chunkBytes: undefined });
  const fileCh = t.viewerChannel('file-transfer');
  fileCh.receive(fileStart(`own-${n}`));
  fileCh.receive(new Uint8Array([1, 2, 3]).buffer);
  await new Promise((r) => setTimeout(r, 0));
  return fileCh;
}

describe('the rights value', () => {
  it.each([
    [FULL_RIGHTS, FULL_RIGHTS],
    [VIEW_ONLY, VIEW_ONLY],
    [
      { view: true, control: false, clipboard: true, files: false },
      { view: true, control: false, clipboard: true, files: false },
    ],
    [{ view: true, control: true, clipboard: true }, null], // a member missing
    [{ view: true, control: 1, clipboard: true, files: true }, null], // not a boolean
    [{ view: false, control: true, clipboard: true, files: true }, null], // a session is always seen
    [[true, true, true, true], null],
    [null, null],
    ['full', null],
  ])('read %j as %j', (input, expected) => {
    expect(readRights(input)).toEqual(expected);
  });

  it('describes, withdraws and tells what went', () => {
    expect(describeRights(FULL_RIGHTS)).toBe('원격 제어 · 클립보드 · 파일 전송');
    expect(describeRights(VIEW_ONLY)).toBe('보기 전용');
    const noClip = withRight(FULL_RIGHTS, 'clipboard', false);
    expect(describeRights(withRight(noClip, 'control', false))).toBe('보기 전용 · 파일 전송');
    expect(withdrawnRights(FULL_RIGHTS, withRight(noClip, 'files', false))).toEqual(['clipboard', 'files']);
    expect(FULL_RIGHTS.clipboard).toBe(true); // the defaults are never changed in place
  });

  it('a gate counts each kind it drops and starts afresh', () => {
    quiet();
    let rights = VIEW_ONLY;
    const gate = new RightsGate(() => rights);
    expect([gate.allows('control'), gate.allows('control'), gate.allows('files')]).toEqual([false, false, false]);
    rights = FULL_RIGHTS;
    expect(gate.allows('clipboard')).toBe(true);
    expect(gate.dropped).toEqual({ control: 2, clipboard: 0, files: 1 });
    gate.reset();
    expect(gate.dropped).toEqual({ control: 0, clipboard: 0, files: 0 });
  });

  it('the rights message is checked like every other', () => {
    expect(decodeControl(JSON.stringify({ type: 'session-rights', rights: VIEW_ONLY }))).toEqual({
      kind: 'message',
      msg: { type: 'session-rights', rights: VIEW_ONLY },
    });
    expect(decodeControl(JSON.stringify({ type: 'session-rights', rights: { control: true } }))).toBeNull();
  });

  it('the unattended choice is remembered; a damaged one falls back to the default', () => {
    const defaults = defaultSettings('ws://x');
    expect(mergeSettings(defaults, { unattendedRights: VIEW_ONLY }).unattendedRights).toEqual(VIEW_ONLY);
    expect(mergeSettings(defaults, { unattendedRights: { control: 'yes' } }).unattendedRights).toEqual(FULL_RIGHTS);
  });
});

describe('a web host enforces the rights on its side', () => {
  it('a view-only viewer that sends anyway reaches nothing: no input, no clipboard, no file; each counted', async () => {
    const t = await webHost(VIEW_ONLY);
    // The viewer hears what it was given as soon as the channel opens.
    expect(t.control.texts()).toContainEqual({ type: 'session-rights', rights: VIEW_ONLY });
    const fileCh = await sendEverything(t, 1);
    t.m.receiveInput({ eventType: 'keydown', key: 'b' }); // relayed by the server
    expect(t.calls('inject_input')).toEqual([]);
    expect(t.calls('platform.clipboard.write_text')).toEqual([]);
    expect(t.calls('clipboard_receive_file')).toEqual([]);
    expect(t.events).not.toContain('file-offer');
    expect(t.events).not.toContain('clipboard-text');
    // The file's sender hears why, once.
    expect(fileCh.texts()).toEqual([{ type: 'file-ack', transferId: 'own-1', ok: false, error: FILES_NOT_GRANTED }]);
    expect(t.m.droppedByRights).toEqual({ control: 4, clipboard: 1, files: 3 });
    // Nor does the host send its own clipboard to a session without the clipboard right.
    expect(t.calls('platform.clipboard.read_text')).toEqual([]);
    t.m.cleanup();
  });

  it('with every right the same messages arrive; a withdrawn right stops the next message and the viewer is told', async () => {
    const t = await webHost(FULL_RIGHTS);
    await sendEverything(t, 1);
    expect(t.calls('inject_input')).toHaveLength(3);
    expect(t.calls('platform.clipboard.write_text')).toEqual([{ text: 'viewer text 1' }]);
    expect(t.events.filter((e) => e === 'file-offer')).toHaveLength(2);
    expect(t.m.droppedByRights).toEqual({ control: 0, clipboard: 0, files: 0 });

    const released = t.calls('release_input').length;
    t.m.setHostRights(withRight(FULL_RIGHTS, 'control', false));
    expect(t.control.texts().at(-1)).toEqual({
      type: 'session-rights',
      rights: { view: true, control: false, clipboard: true, files: true },
    });
    // What the viewer held down is let go.
    expect(t.calls('release_input')).toHaveLength(released + 1);
    t.keys.receive({ eventType: 'keyup', key: 'a', code: 'KeyA' });
    t.control.receive({ type: 'clipboard-text', text: 'still allowed' });
    expect(t.calls('inject_input')).toHaveLength(3);
    expect(t.calls('platform.clipboard.write_text')).toContainEqual({ text: 'still allowed' });

    t.m.setHostRights(VIEW_ONLY);
    t.control.receive({ type: 'clipboard-text', text: 'too late' });
    expect(t.calls('platform.clipboard.write_text')).not.toContainEqual({ text: 'too late' });
    expect(t.m.droppedByRights).toEqual({ control: 1, clipboard: 1, files: 0 });
    t.m.cleanup();
  });

  it('a file under way when its right goes is cancelled, its question closed, its sender told', async () => {
    const t = await webHost(FULL_RIGHTS);
    const fileCh = t.viewerChannel('file-transfer');
    fileCh.receive({ ...fileStart('t1'), size: 200_000, totalChunks: 4 });
    await new Promise((r) => setTimeout(r, 0));
    expect(t.events).toContain('file-offer');
    t.m.setHostRights(withRight(FULL_RIGHTS, 'files', false));
    fileCh.receive(new Uint8Array(65536).buffer);
    fileCh.receive(new Uint8Array(65536).buffer);
    await new Promise((r) => setTimeout(r, 0));
    expect(t.events).toContain('file-offer-closed');
    expect(fileCh.texts()).toEqual([{ type: 'file-ack', transferId: 't1', ok: false, error: FILES_NOT_GRANTED }]);
    expect(t.calls('clipboard_receive_file')).toEqual([]);
    t.m.cleanup();
  });

  it('rights do not outlive their session, and a host is not told rights by its viewer', async () => {
    const t = await webHost(FULL_RIGHTS);
    t.control.receive({ type: 'session-rights', rights: FULL_RIGHTS });
    t.m.setHostRights(VIEW_ONLY);
    t.control.receive({ type: 'session-rights', rights: FULL_RIGHTS });
    expect(t.m.rights).toEqual(VIEW_ONLY);
    t.m.cleanup();
    expect(t.m.rights).toBeNull();
    t.m.setHostRights(FULL_RIGHTS); // no session: nothing to change
    expect(t.m.rights).toBeNull();
  });
});

describe('a viewer keeps to what its host said', () => {
  it('input, clipboard and files stop when the host withholds them', async () => {
    quiet();
    const invoke = vi.fn(async (cmd: string) => (cmd === 'platform.clipboard.read_text' ? 'viewer text' : null));
    window.__VELTRUN__ = { invoke, listen: vi.fn(async () => () => {}) };
    resetRuntimeForTests();
    const sig = signaling();
    const m = new RtcManager({
      signaling: sig.client,
      sessionPeerId: () => '222333444',
      turnCredentialUrl: () => 'http://127.0.0.1:1/api/turn-credential',
    });
    m.store.setState({ role: 'viewer', peerId: '222333444' });
    const ch = new FakeChannel('input');
    (m as unknown as { control: { attach(c: unknown, h: boolean): void } }).control.attach(ch, false);
    ch.open();
    await Promise.resolve();
    expect(m.rights).toBeNull(); // an older host says nothing: everything stays as it was
    m.sendInput({ eventType: 'keydown', key: 'a' });
    expect(ch.sent).toHaveLength(1);

    ch.receive({ type: 'session-rights', rights: VIEW_ONLY });
    expect(m.rights).toEqual(VIEW_ONLY);
    m.sendInput({ eventType: 'keydown', key: 'b' });
    await expect(m.sendFile('a.txt', 'aGk=')).rejects.toThrow(FILES_NOT_GRANTED);
    vi.useFakeTimers();
    await vi.advanceTimersByTimeAsync(3100);
    vi.useRealTimers();
    expect(ch.sent).toHaveLength(1);
    expect(invoke.mock.calls.map(([c]) => c)).not.toContain('platform.clipboard.read_text');
    m.cleanup();
  });
});

describe('a native host session is handed every change', () => {
  it.each([
    ['an app that knows the command', async () => null, 0],
    [
      'an app that does not know it yet (no warning)',
      async (cmd: string) => {
        if (cmd === 'set_host_session_rights') throw 'command set_host_session_rights not found';
        return null;
      },
      0,
    ],
    [
      'an app whose command fails (warned)',
      async (cmd: string) => {
        if (cmd === 'set_host_session_rights') throw 'no native session with peer 222333444';
        return null;
      },
      1,
    ],
  ])('%s', async (_name, answer, warnings) => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const invoke = vi.fn(async (cmd: string, _args?: unknown) => answer(cmd));
    window.__VELTRUN__ = { invoke, listen: vi.fn(async () => () => {}) };
    resetRuntimeForTests();
    localStorage.setItem('vtr.nativeHost', '1');
    const sig = signaling();
    const m = new RtcManager({
      signaling: sig.client,
      sessionPeerId: () => '222333444',
      turnCredentialUrl: () => 'http://127.0.0.1:1/api/turn-credential',
    });
    await m.startSharing('222333444', FULL_RIGHTS);
    m.authorizeHostSession('222333444', FULL_RIGHTS);
    const next = withRight(FULL_RIGHTS, 'clipboard', false);
    m.setHostRights(next);
    await new Promise((r) => setTimeout(r, 0));
    // The last word the native session heard is the withdrawal.
    expect(
      invoke.mock.calls
        .filter(([c]) => c === 'set_host_session_rights')
        .map(([, a]) => a)
        .at(-1),
    ).toEqual({
      peerId: '222333444',
      rights: next,
    });
    // Each failed call is warned of; an app that does not know the command yet is not.
    expect(warn.mock.calls.some(([w]) => String(w).includes('set_host_session_rights'))).toBe(warnings > 0);
    m.cleanup();
  });
});
