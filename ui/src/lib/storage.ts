// Local-storage access that never throws: failed reads give the default, failed writes are ignored.

export const KEYS = {
  state: 'veltrun-state',
  legacyState: 'palomark-dido-state',
  addressBook: 'veltrun-addressbook',
  legacyAddressBook: 'palomark-dido-addressbook',
  lowLatency: 'vtr.lowLatency',
  nativeHost: 'vtr.nativeHost',
  maxBandwidthMbps: 'vtr.maxBandwidthMbps',
  fitMode: 'vtr.fitMode',
  trustedPeers: 'vtr.trustedPeers',
  lastUpdateCheck: 'vtr.lastUpdateCheck',
  skipUpdateUntil: 'vtr.skipUpdateUntil',
} as const;

export function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* ignored: storage full or blocked */
  }
}

export function removeKey(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    /* ignored */
  }
}

/** Reads `key`; when absent, moves the text of `legacyKey` there first (legacy key removed). */
export function readMigrating(key: string, legacyKey: string): string | null {
  const current = readKey(key);
  if (current !== null) return current;
  const legacy = readKey(legacyKey);
  if (legacy === null) return null;
  writeKey(key, legacy);
  removeKey(legacyKey);
  return legacy;
}

/** A decimal integer stored as text; `fallback` when absent or unreadable. */
export function readInt(key: string, fallback = 0): number {
  const raw = readKey(key);
  if (raw === null || !/^\s*-?\d+\s*$/.test(raw)) return fallback;
  const n = Number.parseInt(raw, 10);
  return Number.isFinite(n) ? n : fallback;
}

export function readFlag(key: string): boolean {
  return readKey(key) === '1';
}

export function nativeHostEnabled(): boolean {
  return readFlag(KEYS.nativeHost);
}
