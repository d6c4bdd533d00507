// Protection of secrets at rest (device password, unattended password, device key).
// In the desktop app each secret goes to the system's keyring (the Secret Service on Linux, DPAPI
// on Windows) through the bridge, and the stored record keeps only a mark that it is there: a
// copy of the profile reveals nothing. Elsewhere (a plain browser), or when the desktop has no
// keyring running, each secret is sealed with AES-GCM under a 256-bit key that is generated inside
// the browser as non-extractable and kept in IndexedDB, so the stored record never holds a secret
// in clear text and script code can use but never read the key. A plain-text or AES-sealed value
// from an older record is still accepted when reading and goes to the keyring at the next save.
import { invoke } from './platform';
import { isShell } from './runtime';

export interface AesSealedSecret {
  sealed: 'aes-gcm-v1';
  iv: string; // base64
  data: string; // base64 ciphertext with tag
}

/** The secret is in the system's keyring under its field name; the record holds nothing of it. */
export interface KeyringSecret {
  sealed: 'keyring-v1';
}

export type SealedSecret = AesSealedSecret | KeyringSecret;

/** Where secrets are kept: the keyring, or the profile's own sealing (and why). */
export interface KeyringStatus {
  available: boolean;
  backend?: string;
  error?: string;
}

const DB_NAME = 'veltrun-secrets';
const STORE = 'keys';
const KEY_ID = 'state-v1';
const KEY_STORE_TIMEOUT_MS = 5000;

function b64(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function unb64(text: string): Uint8Array<ArrayBuffer> {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

function isAesSealed(v: unknown): v is AesSealedSecret {
  const o = v as AesSealedSecret | null;
  return (
    !!o && typeof o === 'object' && o.sealed === 'aes-gcm-v1' && typeof o.iv === 'string' && typeof o.data === 'string'
  );
}

export function isSealed(v: unknown): v is SealedSecret {
  return isAesSealed(v) || (!!v && typeof v === 'object' && (v as KeyringSecret).sealed === 'keyring-v1');
}

let keyringPromise: Promise<KeyringStatus> | null = null;

/** Whether the desktop app's keyring takes secrets; asked once. A plain browser has none. */
export function keyringStatus(): Promise<KeyringStatus> {
  if (!keyringPromise) {
    keyringPromise = (async () => {
      if (!isShell()) return { available: false };
      try {
        const s = await invoke<KeyringStatus>('platform.secrets.status');
        if (!s.available) console.warn('[platform] no keyring, secrets stay sealed in the profile:', s.error);
        return { available: s.available === true, backend: s.backend, error: s.error };
      } catch (e) {
        return { available: false, error: e instanceof Error ? e.message : String(e) };
      }
    })();
  }
  return keyringPromise;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function openDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
    req.onblocked = () => reject(new Error('key store blocked'));
  });
}

async function loadOrCreateKey(): Promise<CryptoKey> {
  const db = await openDb();
  try {
    const existing = await request(db.transaction(STORE, 'readonly').objectStore(STORE).get(KEY_ID));
    if (existing) return existing as CryptoKey;
    const fresh = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    // Another page may have created the key meanwhile: the first one stored wins.
    const tx = db.transaction(STORE, 'readwrite');
    const store = tx.objectStore(STORE);
    const raced = await request(store.get(KEY_ID));
    if (raced) return raced as CryptoKey;
    await request(store.put(fresh, KEY_ID));
    await new Promise<void>((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error ?? new Error('key store aborted'));
    });
    return fresh;
  } finally {
    db.close();
  }
}

let keyPromise: Promise<CryptoKey | null> | null = null;

/** The sealing key, or null where WebCrypto or IndexedDB is unavailable (e.g. an insecure origin). */
export function sealingKey(): Promise<CryptoKey | null> {
  if (!keyPromise) {
    keyPromise = (async () => {
      if (typeof crypto === 'undefined' || !crypto.subtle || typeof indexedDB === 'undefined') return null;
      try {
        // A key store that never answers must not hold up start-up: secrets then stay in memory.
        return await Promise.race([
          loadOrCreateKey(),
          new Promise<never>((_, reject) =>
            setTimeout(() => reject(new Error('key store timed out')), KEY_STORE_TIMEOUT_MS),
          ),
        ]);
      } catch (e) {
        console.warn('[platform] secret store unavailable:', e instanceof Error ? e.message : String(e));
        return null;
      }
    })();
  }
  return keyPromise;
}

/**
 * Seals `plain`: into the keyring under `label` (the field name) when there is one, else with
 * AES-GCM, `label` bound as additional data. Null when neither is available.
 */
export async function seal(plain: string, label: string): Promise<SealedSecret | null> {
  if ((await keyringStatus()).available) {
    try {
      await invoke('platform.secrets.store', { name: label, secret: plain });
      return { sealed: 'keyring-v1' };
    } catch (e) {
      console.warn('[platform] the keyring did not take a secret:', e instanceof Error ? e.message : String(e));
    }
  }
  const key = await sealingKey();
  if (!key) return null;
  try {
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const enc = new TextEncoder();
    const ct = await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv, additionalData: enc.encode(label) },
      key,
      enc.encode(plain),
    );
    return { sealed: 'aes-gcm-v1', iv: b64(iv), data: b64(new Uint8Array(ct)) };
  } catch {
    return null;
  }
}

/**
 * Reads a stored secret: plain text as it is (older records), a sealed value decrypted, a keyring
 * mark from the keyring. Null when absent, malformed, or not decryptable (for instance after the
 * key store was cleared).
 */
export async function reveal(stored: unknown, label: string): Promise<string | null> {
  if (typeof stored === 'string') return stored;
  if (isSealed(stored) && stored.sealed === 'keyring-v1') {
    if (!isShell()) return null;
    try {
      const found = await invoke<string | null>('platform.secrets.load', { name: label });
      return typeof found === 'string' ? found : null;
    } catch {
      return null;
    }
  }
  if (!isAesSealed(stored)) return null;
  const key = await sealingKey();
  if (!key) return null;
  try {
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: unb64(stored.iv), additionalData: new TextEncoder().encode(label) },
      key,
      unb64(stored.data),
    );
    return new TextDecoder().decode(plain);
  } catch {
    return null;
  }
}

/** Test hook: forget the cached key so the next use opens the key store again. */
export function resetSecretsForTests(): void {
  keyPromise = null;
  keyringPromise = null;
}
