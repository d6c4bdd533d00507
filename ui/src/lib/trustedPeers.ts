// Devices accepted by hand recently: "vtr.trustedPeers" maps a device id to the time of the last
// manual acceptance and the device key the dialog showed then. A request within 5 minutes of it
// is accepted without asking, only from that same key: the id is the server's word, the key is
// what the session's signatures are checked against.
import { KEYS, readKey, writeKey } from './storage';
import { compactId } from './format';

export const TRUST_WINDOW_MS = 300_000;
export const TRUST_KEEP_MS = 86_400_000;

export interface TrustedPeer {
  t: number;
  key: string;
}

export type TrustedPeers = Record<string, TrustedPeer>;

/** The stored map; entries without a key (kept by an older version) are left out: they ask again. */
export function readTrustedPeers(): TrustedPeers {
  try {
    const v = JSON.parse(readKey(KEYS.trustedPeers) ?? '{}');
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    const out: TrustedPeers = {};
    for (const [id, e] of Object.entries(v as Record<string, unknown>)) {
      const entry = e as Partial<TrustedPeer> | null;
      if (
        entry &&
        typeof entry.t === 'number' &&
        Number.isFinite(entry.t) &&
        typeof entry.key === 'string' &&
        entry.key
      )
        out[id] = { t: entry.t, key: entry.key };
    }
    return out;
  } catch {
    return {};
  }
}

/** Whether `fromId`, asking with `key`, was accepted by hand with that key within the window. */
export function isTrusted(map: TrustedPeers, fromId: string, now: number, key: string | undefined): boolean {
  const entry = map[compactId(fromId)];
  return !!entry && !!key && entry.key === key && now - entry.t < TRUST_WINDOW_MS;
}

/** Remembers a manual acceptance of `key` and forgets entries older than a day; none without a key. */
export function recordManualAcceptance(fromId: string, now: number, key: string | undefined): void {
  const map = readTrustedPeers();
  if (key) map[compactId(fromId)] = { t: now, key };
  for (const [id, e] of Object.entries(map)) if (now - e.t > TRUST_KEEP_MS) delete map[id];
  writeKey(KEYS.trustedPeers, JSON.stringify(map));
}

/** The host's user sent this device away: its next request asks again. */
export function forgetTrustedPeer(id: string): void {
  const map = readTrustedPeers();
  const key = compactId(id);
  if (!(key in map)) return;
  delete map[key];
  writeKey(KEYS.trustedPeers, JSON.stringify(map));
}
