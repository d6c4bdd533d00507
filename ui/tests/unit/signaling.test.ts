import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SignalingClient } from '../../src/signaling/client';
import { defaultEndpoint, effectiveEndpoint, turnCredentialUrl } from '../../src/signaling/endpoint';

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState: number = WebSocket.CONNECTING;
  sent: any[] = [];
  closed: [number, string] | null = null;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onclose: ((e: { code: number; reason: string }) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close(code: number, reason: string) {
    this.closed = [code, reason];
    this.readyState = WebSocket.CLOSED;
  }
  open() {
    this.readyState = WebSocket.OPEN;
    this.onopen?.();
  }
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
  drop(code = 1006) {
    this.readyState = WebSocket.CLOSED;
    this.onclose?.({ code, reason: '' });
  }
}

let url = 'ws://a.test/ws';
function client() {
  return new SignalingClient({
    url: () => url,
    deviceKey: () => 'k'.repeat(43),
    createSocket: (u) => new FakeSocket(u) as unknown as WebSocket,
  });
}
const last = () => FakeSocket.all[FakeSocket.all.length - 1];

beforeEach(() => {
  FakeSocket.all = [];
  url = 'ws://a.test/ws';
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('SignalingClient', () => {
  it('registers on open with the device key and the effective password', () => {
    const c = client();
    c.connect('123456789', 'secret');
    last().open();
    expect(last().sent).toEqual([
      {
        type: 'register',
        id: '123456789',
        password: 'secret',
        hostname: expect.stringMatching(/^(Windows|Linux) PC$/),
        platform: navigator.platform,
        deviceKey: 'k'.repeat(43),
      },
    ]);
    expect(c.isConnected).toBe(true);
  });

  it('a changed password re-registers on the open socket; an unchanged one does nothing', () => {
    const c = client();
    c.connect('123456789', '');
    last().open();
    c.connect('123456789', 'a');
    c.connect('123456789', 'ab');
    c.connect('123456789', 'ab');
    c.connect('123456789', '');
    expect(FakeSocket.all).toHaveLength(1);
    expect(last().sent.map((m) => m.password)).toEqual(['', 'a', 'ab', '']);
  });

  it('a new id on an open socket registers the new id', () => {
    const c = client();
    c.connect('123456789');
    last().open();
    c.connect('987654321');
    expect(FakeSocket.all).toHaveLength(1);
    expect(last().sent.map((m) => m.id)).toEqual(['123456789', '987654321']);
  });

  it('send while opening is dropped with a warning; register still goes out on open', () => {
    const c = client();
    c.connect('123456789');
    c.send({ type: 'connect_request', fromId: '123456789', toId: '1', password: '' });
    expect(console.warn).toHaveBeenCalledWith('[WS] Cannot send - not connected');
    last().open();
    expect(last().sent.map((m) => m.type)).toEqual(['register']);
  });

  it('reconnects after 1, 2, 4, 8, 16, 16 s until an open succeeds, then starts over', () => {
    const c = client();
    const seen: string[] = [];
    c.subscribe((m) => seen.push(m.type));
    c.connect('123456789');
    last().open();
    const delays: number[] = [];
    for (let i = 0; i < 6; i++) {
      const before = FakeSocket.all.length;
      last().drop();
      let waited = 0;
      while (FakeSocket.all.length === before) {
        vi.advanceTimersByTime(500);
        waited += 500;
      }
      delays.push(waited);
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 16000]);
    expect(seen.filter((t) => t === 'server_disconnected')).toHaveLength(6);
    last().open();
    expect(last().sent[0].type).toBe('register');
    last().drop();
    vi.advanceTimersByTime(999);
    const count = FakeSocket.all.length;
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all.length).toBe(count + 1);
  });

  it('a socket replaced by a newer one of the same device does not fight back; connect() reopens', () => {
    const c = client();
    c.connect('123456789');
    last().open();
    last().drop(1008);
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.all).toHaveLength(1);
    c.connect('123456789');
    expect(FakeSocket.all).toHaveLength(2);
  });

  it('the endpoint is read again for every new socket', () => {
    const c = client();
    c.connect('123456789');
    last().open();
    url = 'ws://b.test/ws';
    last().drop();
    vi.advanceTimersByTime(1000);
    expect(FakeSocket.all.map((s) => s.url)).toEqual(['ws://a.test/ws', 'ws://b.test/ws']);
  });

  it('disconnect closes with 1000 and never reconnects', () => {
    const c = client();
    c.connect('123456789');
    const s = last();
    s.open();
    c.disconnect();
    expect(s.closed).toEqual([1000, 'Client disconnect']);
    s.onclose?.({ code: 1000, reason: 'Client disconnect' });
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.all).toHaveLength(1);
    expect(c.isConnected).toBe(false);
  });

  it('handlers run in order; a throwing one or unparsable text does not stop the others', () => {
    const c = client();
    const calls: string[] = [];
    c.subscribe(() => calls.push('a'));
    c.subscribe(() => {
      throw new Error('boom');
    });
    const off = c.subscribe((m) => calls.push(`c:${m.type}`));
    c.connect('123456789');
    last().open();
    last().receive('not json');
    last().receive([1, 2]);
    last().receive({ type: 'register_ok', id: '123456789' });
    off();
    last().receive({ type: 'x' });
    expect(calls).toEqual(['a', 'c:register_ok', 'a']);
    expect(console.error).toHaveBeenCalledWith('[WS] Handler error:', expect.any(Error));
    expect(console.warn).toHaveBeenCalledWith('[WS] Failed to parse message:', expect.anything());
  });

  it('keeps the latest TURN token the server sends, at registration and at each session start', () => {
    const c = client();
    c.connect('123456789');
    last().open();
    expect(c.turnToken).toBe('');
    last().receive({ type: 'register_ok', id: '123456789', turnToken: 't1' });
    expect(c.turnToken).toBe('t1');
    last().receive({ type: 'connect_accepted', sessionId: 's', peerId: '987654321', turnToken: 't2' });
    last().receive({ type: 'peer_disconnected', sessionId: 's', turnToken: 5 });
    expect(c.turnToken).toBe('t2');
  });

  it('a registration refused as busy is sent again on the same socket after the hinted wait', () => {
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const c = client();
    c.connect('123456789', 'pw');
    const ws = last();
    ws.open();
    ws.receive({ type: 'error', code: 'busy', message: 'x', retryAfterMs: 2000 });
    ws.receive({ type: 'error', code: 'busy', message: 'x', retryAfterMs: 2000 }); // one retry at a time
    vi.advanceTimersByTime(1999);
    expect(ws.sent.filter((m) => m.type === 'register')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(ws.sent.filter((m) => m.type === 'register')).toHaveLength(2);
    // Busy without a hint (a password check) and a busy answer on a socket gone since retry nothing.
    ws.receive({ type: 'error', code: 'busy', message: 'x' });
    ws.receive({ type: 'error', code: 'busy', message: 'x', retryAfterMs: 10 });
    ws.drop();
    vi.advanceTimersByTime(60_000);
    expect(ws.sent.filter((m) => m.type === 'register')).toHaveLength(2);
    c.disconnect();
  });

  it('the password never appears in a log line', () => {
    const c = client();
    c.connect('123456789', 'hunter22');
    last().open();
    c.connect('123456789', 'hunter23');
    last().receive({ type: 'register_ok', id: '123456789' });
    last().drop();
    const logged = [console.info, console.warn, console.error, console.debug]
      .flatMap((f) => (f as any).mock.calls.flat())
      .map(String)
      .join('\n');
    expect(logged).not.toMatch(/hunter2/);
  });
});

describe('endpoints', () => {
  it.each([
    ['web', 'https:', 'remote.example:8443', 'wss://remote.example:8443/ws'],
    ['web', 'http:', '127.0.0.1:8080', 'ws://127.0.0.1:8080/ws'],
    ['shell', 'https:', 'app.veltrun.invalid', 'ws://127.0.0.1:8080/ws'],
    ['web', 'file:', '', 'ws://127.0.0.1:8080/ws'],
  ] as const)('%s page at %s//%s uses %s', (kind, protocol, host, expected) => {
    expect(defaultEndpoint(kind, { protocol, host }, 'ws://127.0.0.1:8080/ws')).toBe(expected);
  });

  it.each([
    ['wss://sig.example/ws', 'wss://sig.example/ws'],
    ['  ws://10.0.0.2:9000/ws ', 'ws://10.0.0.2:9000/ws'],
    ['https://sig.example/ws', 'ws://fallback/ws'],
    ['not a url', 'ws://fallback/ws'],
    ['', 'ws://fallback/ws'],
    ['ws://user:pw@sig.example/ws', 'ws://fallback/ws'],
  ])('setting %j -> %s', (setting, expected) => {
    expect(effectiveEndpoint(setting, 'ws://fallback/ws')).toBe(expected);
  });

  it.each([
    ['wss://sig.example/ws', 'https://sig.example/api/turn-credential'],
    ['ws://127.0.0.1:8080/ws?x=1', 'http://127.0.0.1:8080/api/turn-credential'],
  ])('TURN credentials for %s at %s', (ws, http) => {
    expect(turnCredentialUrl(ws)).toBe(http);
  });
});
