// The persisted record "veltrun-state": identity, recent peers and settings.
// Secrets inside it (device password, unattended password, the older device key, the signing
// key) are sealed at rest.
import { generateDeviceId, generatePassword } from '../lib/random';
import { isPublicKey } from '../lib/identity';
import { isSealed, reveal, seal, type SealedSecret } from '../lib/secrets';
import { KEYS, readKey, readMigrating, writeKey } from '../lib/storage';
import { displayId, digitsOnly } from '../lib/format';
import { readRights } from '../rtc/sessionRights';
import type { RecentPeer, Settings } from './types';

export const MAX_RECENT_PEERS = 20;

export interface Persisted {
  myId: string; // display form
  myPassword: string;
  /** The secret an older record bound its id with: sent once to move the id to the signing key, then ''. */
  deviceKey: string;
  /** The device's Ed25519 private key as JWK text ('' until made). */
  signingKey: string;
  /** Hosts' public keys by device id, pinned at the first session with each. */
  peerKeys: Record<string, string>;
  recentPeers: RecentPeer[];
  settings: Settings | null;
}

export interface Loaded extends Persisted {
  firstRun: boolean;
}

function parseObject(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export const MAX_PEER_KEYS = 500;

function toPeerKeys(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  for (const [id, key] of Object.entries(v as Record<string, unknown>).slice(0, MAX_PEER_KEYS)) {
    if (/^\d{9}$/.test(id) && isPublicKey(key)) out[id] = key;
  }
  return out;
}

function toRecentPeers(v: unknown): RecentPeer[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((p) => p && typeof p === 'object' && typeof p.id === 'string')
    .slice(0, MAX_RECENT_PEERS)
    .map((p) => ({
      id: String(p.id),
      name: typeof p.name === 'string' ? p.name : String(p.id),
      platform: typeof p.platform === 'string' ? p.platform : 'Unknown',
      lastSeen: typeof p.lastSeen === 'string' ? p.lastSeen : '',
      online: p.online === true,
      favorite: p.favorite === true,
    }));
}

let warnedUnprotected = false;

async function sealOrDrop(record: Record<string, unknown>, field: string, plain: string, holder = record) {
  const sealed: SealedSecret | null = await seal(plain, field);
  if (sealed) {
    holder[field] = sealed;
  } else {
    // Without a protected store a secret is kept for this run only, never written in clear text.
    // A value sealed earlier stays, so a store that is only unavailable for now loses nothing.
    if (!isSealed(holder[field])) delete holder[field];
    if (!warnedUnprotected) {
      warnedUnprotected = true;
      console.warn('[platform] protected storage unavailable: secrets are kept for this run only');
    }
  }
}

/** Builds the text stored for `state`, keeping every other field of `previous`. */
export async function encodeRecord(state: Persisted, previous: Record<string, unknown> | null): Promise<string> {
  const record: Record<string, unknown> = { ...(previous ?? {}) };
  record.myId = state.myId;
  await sealOrDrop(record, 'myPassword', state.myPassword);
  await sealOrDrop(record, 'deviceKey', state.deviceKey);
  await sealOrDrop(record, 'signingKey', state.signingKey);
  record.peerKeys = state.peerKeys;
  record.recentPeers = state.recentPeers;
  if (state.settings) {
    const prevSettings = previous?.settings;
    const settings: Record<string, unknown> = { ...state.settings };
    if (prevSettings && typeof prevSettings === 'object') {
      settings.unattendedPassword = (prevSettings as Record<string, unknown>).unattendedPassword;
    }
    await sealOrDrop(record, 'unattendedPassword', state.settings.unattendedPassword, settings);
    record.settings = settings;
  } else {
    record.settings = null;
  }
  return JSON.stringify(record);
}

/** Writes `state` over the stored record (other fields kept). Failures are ignored. */
export async function saveRecord(state: Persisted): Promise<void> {
  const text = await encodeRecord(state, parseObject(readKey(KEYS.state)));
  writeKey(KEYS.state, text);
}

/**
 * Loads the record (migrating the legacy key) or creates the identity on first run, writing the
 * new record before returning. A missing or undecryptable secret is replaced by a fresh one.
 */
export async function loadRecord(defaults: Settings): Promise<Loaded> {
  const stored = parseObject(readMigrating(KEYS.state, KEYS.legacyState));
  const storedId = stored && typeof stored.myId === 'string' ? digitsOnly(stored.myId) : '';
  if (!stored || storedId.length !== 9) {
    const fresh: Persisted = {
      myId: generateDeviceId(),
      myPassword: generatePassword(),
      deviceKey: '',
      signingKey: '',
      peerKeys: {},
      recentPeers: [],
      settings: null,
    };
    writeKey(KEYS.state, await encodeRecord(fresh, null));
    return { ...fresh, firstRun: true };
  }

  const myPassword = (await reveal(stored.myPassword, 'myPassword')) ?? generatePassword();
  // A device key that cannot be read is no use any more: the id then goes to a new key pair.
  const deviceKey = (await reveal(stored.deviceKey, 'deviceKey')) ?? '';
  const signingKey = (await reveal(stored.signingKey, 'signingKey')) ?? '';
  let settings: Settings | null = null;
  const rawSettings = stored.settings;
  if (rawSettings && typeof rawSettings === 'object' && !Array.isArray(rawSettings)) {
    const s = rawSettings as Record<string, unknown>;
    const unattendedPassword = (await reveal(s.unattendedPassword, 'unattendedPassword')) ?? '';
    settings = mergeSettings(defaults, { ...s, unattendedPassword });
  }
  return {
    myId: displayId(storedId),
    myPassword,
    deviceKey,
    signingKey,
    peerKeys: toPeerKeys(stored.peerKeys),
    recentPeers: toRecentPeers(stored.recentPeers),
    settings,
    firstRun: false,
  };
}

/** Stored values override the defaults field by field, where they have the default's type. */
export function mergeSettings(defaults: Settings, stored: Record<string, unknown>): Settings {
  const out: Record<string, unknown> = { ...defaults };
  for (const [k, def] of Object.entries(defaults)) {
    const v = stored[k];
    if (v !== undefined && typeof v === typeof def) out[k] = v;
  }
  const q = out.displayQuality;
  if (q !== 'auto' && q !== 'high' && q !== 'medium' && q !== 'low') out.displayQuality = defaults.displayQuality;
  out.unattendedRights = readRights(stored.unattendedRights) ?? defaults.unattendedRights;
  return out as unknown as Settings;
}
