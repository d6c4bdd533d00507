import { describe, expect, it } from 'vitest';
import { addRequest, closeCurrent, MAX_WAITING_REQUESTS, type RequestQueue } from '../../src/lib/requestQueue';

const r = (sessionId: string, receivedAt?: number) => ({ sessionId, fromId: '123456789', fromInfo: {}, receivedAt });

describe('incoming request queue', () => {
  it('keeps arrival order, ignores repeats and caps the waiting line', () => {
    let q: RequestQueue = { current: null, waiting: [] };
    for (let i = 0; i < MAX_WAITING_REQUESTS + 5; ++i) q = addRequest(q, r(`s${i}`));
    q = addRequest(q, r('s1'));
    expect(q.current?.sessionId).toBe('s0');
    expect(q.waiting.map((x) => x.sessionId)).toEqual(
      Array.from({ length: MAX_WAITING_REQUESTS }, (_, i) => `s${i + 1}`),
    );
  });

  it('skips waiting requests the server has already let run out', () => {
    const q: RequestQueue = { current: r('a', 0), waiting: [r('old', 1_000), r('new', 20_000), r('later', 25_000)] };
    const next = closeCurrent(q, 31_000);
    expect(next.current?.sessionId).toBe('new');
    expect(next.waiting.map((x) => x.sessionId)).toEqual(['later']);
    expect(closeCurrent({ current: r('a'), waiting: [] }, 0)).toEqual({ current: null, waiting: [] });
  });
});
