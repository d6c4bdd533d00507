import { describe, expect, it } from 'vitest';
import { prepareAttachment, scaledSize, type ImageCodec } from '../../src/lib/attachment';
import { estimatedDataUrlSize, sanitizeAttachment } from '../../src/lib/attachmentCheck';

function fakeCodec(width: number, height: number, bytesAtQuality: Record<number, number>) {
  const calls: [number, number, number][] = [];
  const codec: ImageCodec = {
    async decode() {
      return { width, height, source: {} as CanvasImageSource };
    },
    encodeJpeg(_s, w, h, q) {
      calls.push([w, h, q]);
      const n = bytesAtQuality[q] ?? 1000;
      return `data:image/jpeg;base64,${'A'.repeat(Math.ceil((n * 4) / 3))}`;
    },
  };
  return { codec, calls };
}

describe('image attachments', () => {
  it.each([
    [4000, 3000, 1200, 900],
    [3000, 4000, 900, 1200],
    [800, 600, 800, 600],
    [1200, 1200, 1200, 1200],
    [10000, 3, 1200, 1],
    [0, 0, 1, 1],
  ])('%dx%d is drawn at %dx%d', (w, h, ew, eh) => {
    expect(scaledSize(w, h)).toEqual({ width: ew, height: eh });
  });

  it.each([
    ['first quality fits', { 0.85: 400_000 }, [0.85], 400_000],
    ['steps down until it fits', { 0.85: 900_000, 0.7: 700_000, 0.55: 500_000 }, [0.85, 0.7, 0.55], 500_000],
    [
      'keeps the 0.4 result when nothing fits',
      { 0.85: 900_000, 0.7: 800_000, 0.55: 700_000, 0.4: 600_000 },
      [0.85, 0.7, 0.55, 0.4],
      600_000,
    ],
  ])('%s', async (_n, sizes, tried, size) => {
    const { codec, calls } = fakeCodec(4000, 3000, sizes);
    const a = await prepareAttachment(
      new File([new Uint8Array(10)], 'photo.png', { type: 'image/png' }),
      undefined,
      codec,
    );
    expect(calls.map((c) => c[2])).toEqual(tried);
    expect(calls[0].slice(0, 2)).toEqual([1200, 900]);
    expect(a).toMatchObject({ kind: 'image', name: 'photo.png', mime: 'image/jpeg' });
    expect(a.size).toBe(estimatedDataUrlSize(a.dataUrl));
    expect(Math.abs(a.size - size)).toBeLessThan(4);
  });

  it('an image that cannot be decoded fails with the Korean reason', async () => {
    const codec: ImageCodec = {
      decode: async () => {
        throw new Error('bad');
      },
      encodeJpeg: () => '',
    };
    await expect(prepareAttachment(new File(['x'], '', { type: 'image/png' }), undefined, codec)).rejects.toThrow(
      '이미지 압축 실패',
    );
  });
});

describe('file attachments', () => {
  it('a 600 000-byte PDF is refused with the size in KB', async () => {
    const f = new File([new Uint8Array(600_000)], 'doc.pdf', { type: 'application/pdf' });
    await expect(prepareAttachment(f)).rejects.toThrow('파일이 너무 큽니다 (586 KB) — 500 KB 이하만 채팅 첨부 가능');
  });

  it('a small file is attached whole as a data URL, untyped files as octet-stream', async () => {
    const a = await prepareAttachment(new File(['hello'], 'note'));
    expect(a).toMatchObject({ kind: 'file', name: 'note', mime: 'application/octet-stream', size: 5 });
    expect(atob(a.dataUrl.split(',')[1])).toBe('hello');
  });

  it('exactly 512 000 bytes is still accepted', async () => {
    const a = await prepareAttachment(new File([new Uint8Array(512_000)], 'edge.bin', { type: 'application/x-test' }));
    expect(a.size).toBe(512_000);
  });
});

describe('received attachments', () => {
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  it.each([
    ['a raster image', { kind: 'image', name: 'a.png', mime: 'image/png', size: 8, dataUrl: png }, true],
    [
      'a file',
      { kind: 'file', name: 'a.txt', mime: 'text/plain', size: 2, dataUrl: 'data:text/plain;base64,aGk=' },
      true,
    ],
    ['a script link', { kind: 'file', name: 'x', mime: 'text/html', size: 1, dataUrl: 'javascript:alert(1)' }, false],
    [
      'a remote address',
      { kind: 'image', name: 'x', mime: 'image/png', size: 1, dataUrl: 'https://evil.example/x.png' },
      false,
    ],
    [
      'an SVG posing as an image',
      { kind: 'image', name: 'x.svg', mime: 'image/png', size: 1, dataUrl: 'data:image/svg+xml;base64,PHN2Zz4=' },
      false,
    ],
    ['an unknown kind', { kind: 'exe', name: 'x', mime: 'x', size: 1, dataUrl: png }, false],
    [
      'too large',
      { kind: 'file', name: 'big', mime: 'x', size: 1, dataUrl: `data:x;base64,${'A'.repeat(700_000)}` },
      false,
    ],
    ['not an object', 'data:image/png;base64,AAAA', false],
  ])('%s accepted=%s', (_n, input, ok) => {
    const out = sanitizeAttachment(input);
    expect(out !== undefined).toBe(ok);
  });

  it('an image takes its type from its data URL', () => {
    expect(sanitizeAttachment({ kind: 'image', name: 'a', mime: 'text/html', size: 8, dataUrl: png })?.mime).toBe(
      'image/png',
    );
  });
});
