// Devices accepted by hand recently: "vtr.trustedPeers" maps a device id to the time of the last
// manual acceptance. A request within 5 minutes of it is accepted without asking.
import { KEYS, readKey, writeKey } from './storage';
import { compactId } from './format';

export const TRUST_WINDOW_MS = 300_000;
export const TRUST_KEEP_MS = 86_400_000;

export type TrustedPeers = Record<string, number>;

export function readTrustedPeers(): TrustedPeers {
  try {
    const v = JSON.parse(readKey(KEYS.trustedPeers) ?? '{}');
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    const out: TrustedPeers = {};
    for (const [id, t] of Object.entries(v)) if (typeof t === 'number' && Number.isFinite(t)) out[id] = t;
    return out;
  } catch {
    return {};
  }
}

export function isTrusted(map: TrustedPeers, fromId: string, now: number): boolean {
  const t = map[compactId(fromId)];
  return typeof t === 'number' && now - t < TRUST_WINDOW_MS;
}

/** Remembers a manual acceptance and forgets entries older than a day. */
export function recordManualAcceptance(fromId: string, now: number): void {
  const map = readTrustedPeers();
  map[compactId(fromId)] = now;
  for (const [id, t] of Object.entries(map)) if (now - t > TRUST_KEEP_MS) delete map[id];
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
