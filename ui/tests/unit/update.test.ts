import { describe, expect, it, vi } from 'vitest';
import { checkForUpdate, compareVersions, latestStableTag } from '../../src/lib/updateCheck';

describe('version comparison', () => {
  it.each([
    ['v0.5.10', '0.5.2', 1],
    ['0.5.2-beta', '0.5.2', 0],
    ['v0.5.2', '0.5.2', 0],
    ['0.6', '0.5.9', 1],
    ['0.5', '0.5.0', 0],
    ['1.x.0', '1.0.0', 0],
    ['0.4.99', '0.5.2', -1],
    ['vv1.0.0', '0.5.2', -1], // only one leading "v" is stripped; "v1" reads as 0
  ])('%s vs %s -> %d', (a, b, r) => expect(compareVersions(a, b)).toBe(r));
});

describe('release feed', () => {
  it('takes the first plain release in feed order', () => {
    expect(
      latestStableTag([
        { tag_name: 'v0.9.0', draft: true, prerelease: false },
        { tag_name: 'v0.8.0', draft: false, prerelease: true },
        { tag_name: '', draft: false, prerelease: false },
        { tag_name: 'v0.6.1', draft: false, prerelease: false },
        { tag_name: 'v0.7.0', draft: false, prerelease: false },
      ]),
    ).toBe('v0.6.1');
  });

  const DAY = 86_400_000;
  const now = 1_800_000_000_000;
  const feed = (body: unknown, ok = true) => vi.fn(async () => ({ ok, json: async () => body }) as unknown as Response);

  it('reports a newer release and records the check', async () => {
    const f = feed([{ tag_name: 'v0.5.10', draft: false, prerelease: false }]);
    expect(await checkForUpdate(now, f)).toEqual({ tag: 'v0.5.10', current: '0.5.2' });
    expect(f).toHaveBeenCalledWith(expect.stringMatching(/\/repos\/[^/]+\/palomark-dido\/releases\?per_page=5$/), {
      cache: 'no-store',
    });
    expect(localStorage.getItem('vtr.lastUpdateCheck')).toBe(String(now));
  });

  it('a check 23 hours old prevents a request and is not rewritten', async () => {
    localStorage.setItem('vtr.lastUpdateCheck', String(now - 23 * 3600_000));
    const f = feed([]);
    expect(await checkForUpdate(now, f)).toBeNull();
    expect(f).not.toHaveBeenCalled();
    expect(localStorage.getItem('vtr.lastUpdateCheck')).toBe(String(now - 23 * 3600_000));
  });

  it('a skip date in the future stops after recording the check', async () => {
    localStorage.setItem('vtr.skipUpdateUntil', String(now + DAY));
    const f = feed([]);
    expect(await checkForUpdate(now, f)).toBeNull();
    expect(f).not.toHaveBeenCalled();
    expect(localStorage.getItem('vtr.lastUpdateCheck')).toBe(String(now));
  });

  it.each([
    ['HTTP error', feed([{ tag_name: 'v9.0.0', draft: false, prerelease: false }], false)],
    ['empty list', feed([])],
    ['not a list', feed({ tag_name: 'v9.0.0' })],
    ['older release', feed([{ tag_name: 'v0.5.1', draft: false, prerelease: false }])],
    [
      'network failure',
      vi.fn(async () => {
        throw new TypeError('offline');
      }),
    ],
  ])('%s ends silently and still counts as a check', async (_name, f) => {
    expect(await checkForUpdate(now, f as unknown as typeof fetch)).toBeNull();
    expect(localStorage.getItem('vtr.lastUpdateCheck')).toBe(String(now));
  });
});
