import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { readCompact, writeCompact } from '../../src/rtc/compactInput';

interface Case {
  name: string;
  direction: 'both' | 'encode' | 'decode';
  bytes: string | null;
  event: Record<string, unknown> | null;
}

const here = dirname(fileURLToPath(import.meta.url));
const vectors = JSON.parse(
  readFileSync(resolve(here, '../../../tests/fixtures/input/compact_events.json'), 'utf8'),
) as { cases: Case[] };

const hex = (buf: ArrayBuffer) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
const unhex = (h: string) => new Uint8Array((h.match(/../g) ?? []).map((b) => Number.parseInt(b, 16))).buffer;

describe('compact input form against the shared vectors', () => {
  it('has vectors', () => expect(vectors.cases.length).toBeGreaterThan(20));

  for (const c of vectors.cases) {
    if (c.direction !== 'decode') {
      it(`writes: ${c.name}`, () => {
        const out = writeCompact(c.event ?? {});
        expect(out === null ? null : hex(out)).toBe(c.bytes);
      });
    }
    if (c.direction !== 'encode') {
      it(`reads: ${c.name}`, () => {
        const ev = readCompact(unhex(c.bytes ?? ''));
        // toEqual tells -0 from 0 (Object.is), as the vectors require.
        expect(ev).toEqual(c.event);
        if (ev && c.event) expect(Object.keys(ev)).toEqual(Object.keys(c.event));
      });
    }
  }
});
