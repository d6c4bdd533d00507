import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  bytesToBase64,
  chunkAt,
  chunkCount,
  FileReceiver,
  FILE_DAMAGED,
  FILE_TOO_LARGE,
  formatFileSize,
  MAX_FILE_BYTES,
  RECEIVE_IDLE_MS,
  RECEIVE_TIMED_OUT,
  sha256Hex,
  TOO_MANY_TRANSFERS,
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

  it('an idle transfer is given up after the idle time; each chunk restarts it', async () => {
    vi.useFakeTimers();
    try {
      const idle: ReceiveStep[] = [];
      const r = new FileReceiver((s) => idle.push(s));
      await r.start({ transferId: 'x', fileName: 'a', size: 100_000, totalChunks: 3 });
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
