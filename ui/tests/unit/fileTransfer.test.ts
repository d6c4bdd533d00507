import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { safeFileName } from '../../src/rtc/fileNames';
import {
  base64ToBytes,
  bytesToBase64,
  chunkAt,
  chunkCount,
  FileReceiver,
  FILE_DAMAGED,
  FILE_TOO_LARGE,
  formatFileSize,
  formatSpeed,
  formatTimeLeft,
  MAX_FILE_BYTES,
  RECEIVE_IDLE_MS,
  RECEIVE_TIMED_OUT,
  SENT_BEFORE_ANSWER,
  sha256Hex,
  textChunkAt,
  textChunkCount,
  TOO_MANY_TRANSFERS,
  TransferMeter,
  type ReceiveStep,
} from '../../src/rtc/fileTransfer';
import { LowLatencyDecoder } from '../../src/rtc/lowlat/decoder';

const bytes = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + 3) & 0xff);

async function transfer(data: Uint8Array, tamper?: (chunks: string[]) => void, sizeDelta = 0) {
  const b64 = bytesToBase64(data);
  const total = chunkCount(b64);
  const chunks = Array.from({ length: total }, (_, i) => chunkAt(b64, i));
  tamper?.(chunks);
  const r = new FileReceiver();
  const steps = [
    await r.start({
      type: 'file-start',
      transferId: 't',
      fileName: 'f.bin',
      size: data.length + sizeDelta,
      totalChunks: total,
      sha256: await sha256Hex(data),
    }),
  ];
  r.accept('t');
  for (let i = chunks.length - 1; i >= 0; i--)
    steps.push(await r.chunk({ transferId: 't', index: i, chunk: chunks[i], total })); // out of order on purpose
  return { total, steps: steps.filter(Boolean), last: steps[steps.length - 1], pending: r.pending };
}

describe('file transfer', () => {
  it.each([
    [48_000, 1],
    [48_001, 2],
    [5 * 1024 * 1024, 110],
  ])(
    '%d bytes travel in %d chunks and arrive identical',
    async (n, chunks) => {
      const data = bytes(n);
      const t = await transfer(data);
      expect(t.total).toBe(chunks);
      expect(t.last).toMatchObject({ kind: 'done', name: 'f.bin', size: n });
      expect(t.last && t.last.kind === 'done' && t.last.base64).toBe(bytesToBase64(data));
      expect(t.pending).toBe(0);
      // The page environment's Base64 is slow: 5 MB takes seconds of processor time, more on a busy
      // machine, so this case is not held to the default five-second limit.
    },
    60_000,
  );

  it('an empty file completes at its start', async () => {
    const r = new FileReceiver();
    const step = await r.start({
      transferId: 'e',
      fileName: 'empty.txt',
      size: 0,
      totalChunks: 0,
      sha256: await sha256Hex(new Uint8Array()),
    });
    expect(step).toMatchObject({ kind: 'done', name: 'empty.txt', size: 0, base64: '' });
  });

  it.each([
    ['a changed byte', (c: string[]) => (c[0] = (c[0][0] === 'A' ? 'B' : 'A') + c[0].slice(1)), 0],
    ['a wrong size', undefined, 1],
    ['broken Base64', (c: string[]) => (c[1] = '!!!!'), 0],
  ])('%s is reported, not delivered', async (_name, tamper, sizeDelta) => {
    const t = await transfer(bytes(100_000), tamper, sizeDelta);
    expect(t.last).toEqual({ kind: 'damaged', transferId: 't', name: 'f.bin', error: FILE_DAMAGED });
  });

  it('a repeated chunk does not count twice; chunks of unknown transfers are ignored', async () => {
    const data = bytes(100_000);
    const b64 = bytesToBase64(data);
    const r = new FileReceiver();
    await r.start({ transferId: 'x', fileName: 'a', size: data.length, totalChunks: 3, sha256: await sha256Hex(data) });
    r.accept('x');
    expect(await r.chunk({ transferId: 'x', index: 0, chunk: chunkAt(b64, 0) })).toMatchObject({
      kind: 'progress',
      progress: 33,
    });
    expect(await r.chunk({ transferId: 'x', index: 0, chunk: chunkAt(b64, 0) })).toMatchObject({
      kind: 'progress',
      progress: 33,
    });
    expect(await r.chunk({ transferId: 'nope', index: 0, chunk: 'AAAA' })).toBeNull();
    expect(await r.chunk({ transferId: 'x', index: 7, chunk: 'AAAA' })).toBeNull();
    await r.chunk({ transferId: 'x', index: 1, chunk: chunkAt(b64, 1) });
    expect(await r.chunk({ transferId: 'x', index: 2, chunk: chunkAt(b64, 2) })).toMatchObject({ kind: 'done' });
  });

  it.each([
    ['over the size limit', { size: MAX_FILE_BYTES + 1, totalChunks: 1400 }, FILE_TOO_LARGE],
    ['more chunks than its size needs', { size: 10, totalChunks: 1e9 }, FILE_DAMAGED],
    ['a fourth at the same time', { size: 10, totalChunks: 1 }, TOO_MANY_TRANSFERS],
  ])('a transfer %s is refused at its start', async (_name, start, error) => {
    const r = new FileReceiver();
    for (const id of ['a', 'b', 'c']) await r.start({ transferId: id, fileName: id, size: 10, totalChunks: 1 });
    if (error !== TOO_MANY_TRANSFERS) r.clear();
    expect(await r.start({ transferId: 'new', fileName: 'n', ...start })).toEqual({
      kind: 'damaged',
      transferId: 'new',
      name: 'n',
      error,
    });
    r.clear();
  });

  it('a chunk longer than the agreed size ends its transfer', async () => {
    const r = new FileReceiver();
    await r.start({ transferId: 'x', fileName: 'a', size: 100_000, totalChunks: 3 });
    expect(await r.chunk({ transferId: 'x', index: 0, chunk: 'A'.repeat(64_004) })).toMatchObject({
      kind: 'damaged',
      error: FILE_DAMAGED,
    });
    expect(r.pending).toBe(0);
  });

  it('an idle transfer is given up after the idle time once accepted; each chunk restarts it', async () => {
    vi.useFakeTimers();
    try {
      const idle: ReceiveStep[] = [];
      const r = new FileReceiver((s) => idle.push(s));
      await r.start({ transferId: 'x', fileName: 'a', size: 100_000, totalChunks: 3 });
      vi.advanceTimersByTime(2 * RECEIVE_IDLE_MS); // the user takes time to answer
      r.accept('x');
      vi.advanceTimersByTime(RECEIVE_IDLE_MS - 1);
      await r.chunk({ transferId: 'x', index: 0, chunk: 'AAAA' });
      vi.advanceTimersByTime(RECEIVE_IDLE_MS - 1);
      expect(idle).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(idle).toEqual([{ kind: 'damaged', transferId: 'x', name: 'a', error: RECEIVE_TIMED_OUT }]);
      expect(r.pending).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    [1023, '1023B'],
    [1024, '1.0KB'],
    [1_048_575, '1024.0KB'],
    [5 * 1_048_576, '5.0MB'],
  ])('size %d reads %s', (n, s) => {
    expect(formatFileSize(n)).toBe(s);
  });
});

describe('file transfer in binary frames', () => {
  const CHUNK = 4096;
  async function frames(
    data: Uint8Array,
    tamper?: (f: Uint8Array[]) => Uint8Array[],
    start: Record<string, unknown> = {},
  ) {
    const total = Math.ceil(data.length / CHUNK);
    let parts: Uint8Array[] = Array.from({ length: total }, (_, i) => data.slice(i * CHUNK, (i + 1) * CHUNK));
    if (tamper) parts = tamper(parts);
    const r = new FileReceiver();
    const steps: (ReceiveStep | null)[] = [
      await r.start({
        type: 'file-start',
        transferId: 't',
        fileName: 'f.bin',
        size: data.length,
        totalChunks: total,
        chunkBytes: CHUNK,
        sha256: await sha256Hex(data),
        ...start,
      }),
    ];
    r.accept('t');
    for (const p of parts) steps.push(await r.frame('t', p.buffer as ArrayBuffer));
    return { steps, last: steps[steps.length - 1], pending: r.pending };
  }

  it('a file of many frames arrives identical, with progress in bytes', async () => {
    const data = bytes(10 * CHUNK + 123);
    const t = await frames(data);
    expect(t.last).toMatchObject({ kind: 'done', name: 'f.bin', size: data.length, sha256: await sha256Hex(data) });
    expect(t.last && t.last.kind === 'done' && Array.from(t.last.bytes)).toEqual(Array.from(data));
    expect(t.steps[1]).toMatchObject({ kind: 'progress', bytes: CHUNK, size: data.length, progress: 9 });
    expect(t.pending).toBe(0);
  });

  it.each([
    ['a changed byte', (f: Uint8Array[]) => ((f[3][7] ^= 0x40), f)],
    ['a lost frame', (f: Uint8Array[]) => f.filter((_, i) => i !== 4)],
    ['a last frame cut short', (f: Uint8Array[]) => [...f.slice(0, -1), f[f.length - 1].slice(0, 10)]],
    ['a frame longer than announced', (f: Uint8Array[]) => [new Uint8Array(CHUNK + 1), ...f.slice(1)]],
  ])('%s is reported, not delivered', async (_name, tamper) => {
    const t = await frames(bytes(10 * CHUNK + 123), tamper);
    expect(t.steps.filter((s) => s?.kind === 'done')).toEqual([]);
    expect(t.steps.find((s) => s?.kind === 'damaged')).toEqual({
      kind: 'damaged',
      transferId: 't',
      name: 'f.bin',
      error: FILE_DAMAGED,
    });
    expect(t.pending).toBe(0);
  });

  it.each([
    ['a frame size below the range', { chunkBytes: 10 }],
    ['a frame size above what a channel carries', { chunkBytes: 1 << 20 }],
    ['a chunk count that does not follow from the size', { totalChunks: 99 }],
  ])('%s is refused at the start', async (_name, start) => {
    const t = await frames(bytes(10 * CHUNK), undefined, start);
    expect(t.steps[0]).toMatchObject({ kind: 'damaged', error: FILE_DAMAGED });
    expect(t.pending).toBe(0);
  });

  it('texts and frames do not mix within one transfer', async () => {
    const r = new FileReceiver();
    await r.start({ transferId: 'b', fileName: 'b', size: 5000, totalChunks: 2, chunkBytes: CHUNK });
    r.accept('b');
    expect(await r.chunk({ transferId: 'b', index: 0, chunk: 'AAAA' })).toMatchObject({ kind: 'damaged' });
    await r.start({ transferId: 'x', fileName: 'x', size: 5000, totalChunks: 1 });
    expect(await r.frame('x', new Uint8Array(5000))).toMatchObject({ kind: 'damaged' });
    expect(await r.frame('unknown', new Uint8Array(5))).toBeNull();
  });

  it('Base64 chunks cut from the bytes equal those cut from the whole text', () => {
    const data = bytes(100_001);
    const b64 = bytesToBase64(data);
    expect(textChunkCount(data.length)).toBe(chunkCount(b64));
    for (let i = 0; i < chunkCount(b64); i++) expect(textChunkAt(data, i)).toBe(chunkAt(b64, i));
    expect(Array.from(base64ToBytes(b64))).toEqual(Array.from(data));
  });
});

describe('before the user answered', () => {
  // A sender that does not wait pushes three chunks: the first is held, the second refuses.
  it.each([
    ['texts', false],
    ['binary frames', true],
  ])('in %s, one chunk is held and a second refuses the transfer', async (_form, binary) => {
    const data = bytes(3 * 48_000);
    const b64 = bytesToBase64(data);
    const r = new FileReceiver();
    const start = { transferId: 't', fileName: 'a.bin', size: data.length, totalChunks: 3 };
    await r.start(binary ? { ...start, chunkBytes: 48_000 } : start);
    const push = (i: number) =>
      binary
        ? r.frame('t', data.slice(i * 48_000, (i + 1) * 48_000))
        : r.chunk({ transferId: 't', index: i, chunk: chunkAt(b64, i) });
    expect(await push(0)).toMatchObject({ kind: 'progress' });
    expect(await push(1)).toEqual({ kind: 'damaged', transferId: 't', name: 'a.bin', error: SENT_BEFORE_ANSWER });
    expect(await push(2)).toBeNull();
    expect(r.pending).toBe(0);
    r.accept('t'); // too late: nothing left to take
    expect(r.pending).toBe(0);
  });

  it('a file of one chunk completes, and waits for the answer with that one chunk', async () => {
    const data = bytes(1000);
    const r = new FileReceiver();
    await r.start({ transferId: 'one', fileName: 'a', size: 1000, totalChunks: 1, sha256: await sha256Hex(data) });
    expect(await r.chunk({ transferId: 'one', index: 0, chunk: bytesToBase64(data) })).toMatchObject({ kind: 'done' });
  });
});

describe('received file names against the shared table', () => {
  const here = dirname(fileURLToPath(import.meta.url));
  const table = JSON.parse(readFileSync(resolve(here, '../../../tests/fixtures/files/file_names.json'), 'utf8')) as {
    cases: { what: string; sent: string; kept: string }[];
  };
  it('has cases', () => expect(table.cases.length).toBeGreaterThan(20));
  it.each(table.cases.map((c) => [c.what, c.sent, c.kept]))('%s', (_what, sent, kept) => {
    expect(safeFileName(sent)).toBe(kept);
  });
  it('the receiver shows and keeps the cleaned name', async () => {
    const r = new FileReceiver();
    expect(await r.start({ transferId: 'e', fileName: '\u202egpj.exe', size: 0, totalChunks: 0 })).toMatchObject({
      kind: 'done',
      name: 'gpj.exe',
    });
  });
});

describe('speed and time left', () => {
  it.each([
    [0, '0B/s'],
    [512, '512B/s'],
    [1536, '1.5KB/s'],
    [12.34 * 1_048_576, '12.3MB/s'],
  ])('%d bytes a second read %s', (v, text) => {
    expect(formatSpeed(v)).toBe(text);
  });

  it.each([
    [0, '0초 남음'],
    [4.2, '5초 남음'],
    [59, '59초 남음'],
    [60, '1분 0초 남음'],
    [125, '2분 5초 남음'],
    [3725, '1시간 2분 남음'],
    [Infinity, ''],
    [-1, ''],
    [NaN, ''],
  ])('%d seconds read "%s"', (s, text) => {
    expect(formatTimeLeft(s)).toBe(text);
  });

  it('the meter tells the speed of its last two seconds and the time left at it; nothing before it knows', () => {
    const m = new TransferMeter(100 * 1_048_576);
    expect(m.describe()).toBe('');
    m.add(0, 0);
    expect(m.speed()).toBeNull();
    for (let t = 100; t <= 3000; t += 100) m.add(t * 10_485.76, t); // 10 MiB/s
    expect(m.speed()).toBeCloseTo(10 * 1_048_576, -3);
    expect(m.secondsLeft()).toBeCloseTo(7, 1);
    expect(m.describe()).toBe('10.0MB/s · 7초 남음');
    // A stall shows within the window: the speed falls and the time left grows.
    for (let t = 3100; t <= 4000; t += 100) m.add(3000 * 10_485.76, t);
    expect(m.speed()!).toBeLessThan(6 * 1_048_576);
    for (let t = 4100; t <= 6000; t += 100) m.add(3000 * 10_485.76, t);
    expect(m.speed()).toBe(0);
    expect(m.secondsLeft()).toBeNull();
    expect(m.describe()).toBe('0B/s');
  });
});

describe('low-latency decoder', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('drops delta chunks before the first key frame, asks for one after 250 ms, then at most once a second', () => {
    const decoded: string[] = [];
    vi.stubGlobal(
      'VideoDecoder',
      class {
        configure() {}
        decode(c: { type: string }) {
          decoded.push(c.type);
        }
        close() {}
      },
    );
    vi.stubGlobal(
      'EncodedVideoChunk',
      class {
        constructor(public init: { type: string }) {
          Object.assign(this, init);
        }
      },
    );
    let now = 1000;
    const d = new LowLatencyDecoder(null, () => now);
    const requests: number[] = [];
    d.setOnNeedKeyframe(() => requests.push(now));
    d.start();
    const data = new Uint8Array([0, 0, 0, 1, 0x41]);
    for (let t = 0; t <= 2600; t += 100) {
      now = 1000 + t;
      d.decode(false, t, data);
    }
    expect(decoded).toEqual([]);
    expect(requests).toEqual([1300, 2300, 3300]);
    d.decode(true, 3000, data);
    d.decode(false, 3100, data);
    expect(decoded).toEqual(['key', 'delta']);
  });
});
