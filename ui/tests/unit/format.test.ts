import { describe, expect, it } from 'vitest';
import { displayId, formatChatSize, groupIfNine, unreadBadge } from '../../src/lib/format';
import { normalizeRemoteIdInput } from '../../src/lib/remoteId';
import { generateDeviceId, generateDeviceKey, generatePassword, randomBelow, uuid } from '../../src/lib/random';

describe('remote id field', () => {
  it.each([
    ['12a3 45b6-78 9 0 1', '123 456 789'],
    ['1', '1'],
    ['1234', '123 4'],
    ['123456', '123 456'],
    ['abc', ''],
    ['９８７', ''], // full-width digits are not ASCII digits
    ['123 456 789', '123 456 789'],
  ])('%j becomes %j', (input, out) => {
    expect(normalizeRemoteIdInput(input)).toBe(out);
  });
});

describe('id grouping', () => {
  it.each([
    ['123456789', '123 456 789'],
    ['12345678', '12345678'],
    ['', ''],
  ])('groupIfNine(%j)', (id, out) => expect(groupIfNine(id)).toBe(out));

  it('displayId regroups any spacing', () => {
    expect(displayId(' 1 2 3 4 5 6 7 8 9 ')).toBe('123 456 789');
  });
});

describe('chat sizes and badges', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [600_000, '585.9 KB'],
    [1024 * 1024, '1.00 MB'],
    [5 * 1024 * 1024 + 1, '5.00 MB'],
  ])('%d bytes -> %s', (n, s) => expect(formatChatSize(n)).toBe(s));

  it.each([
    [1, '1'],
    [9, '9'],
    [10, '9+'],
  ])('unread %d -> %s', (n, s) => expect(unreadBadge(n)).toBe(s));
});

describe('identity randomness', () => {
  it('device ids are nine digits in three groups, passwords use the unambiguous alphabet', () => {
    for (let i = 0; i < 200; i++) {
      expect(generateDeviceId()).toMatch(/^\d{3} \d{3} \d{3}$/);
      expect(generatePassword()).toMatch(/^[abcdefghijkmnpqrstuvwxyz23456789]{8}$/);
    }
  });

  it('device keys carry 256 bits as base64url and differ', () => {
    const a = generateDeviceKey();
    expect(a).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(generateDeviceKey()).not.toBe(a);
  });

  it('digits are drawn from every value without bias towards low ones', () => {
    const counts = new Array(10).fill(0);
    for (const d of randomBelow(10, 20_000)) counts[d]++;
    for (const c of counts) expect(c).toBeGreaterThan(1700); // expected 2000 each
  });

  it('uuids are version 4', () => {
    expect(uuid()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
