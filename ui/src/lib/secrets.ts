// Protection of secrets at rest (device password, unattended password, device key).
// Each secret is sealed with AES-GCM under a 256-bit key that is generated inside the browser as
// non-extractable and kept in IndexedDB, so the stored record never holds a secret in clear text
// and script code can use but never read the key. A plain-text value from an older record is
// still accepted when reading and is sealed at the next save.

export interface SealedSecret {
  sealed: 'aes-gcm-v1';
  iv: string; // base64
  data: string; // base64 ciphertext with tag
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

export function isSealed(v: unknown): v is SealedSecret {
  const o = v as SealedSecret | null;
  return (
    !!o && typeof o === 'object' && o.sealed === 'aes-gcm-v1' && typeof o.iv === 'string' && typeof o.data === 'string'
  );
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

/** Seals `plain`; `label` (the field name) is bound as additional data. Null when unavailable. */
export async function seal(plain: string, label: string): Promise<SealedSecret | null> {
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
 * Reads a stored secret: plain text as it is (older records), a sealed value decrypted.
 * Null when absent, malformed, or not decryptable (for instance after the key store was cleared).
 */
export async function reveal(stored: unknown, label: string): Promise<string | null> {
  if (typeof stored === 'string') return stored;
  if (!isSealed(stored)) return null;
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
}
