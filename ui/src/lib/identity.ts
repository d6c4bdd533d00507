// The device's signing key (Ed25519, WebCrypto) and what it signs: the server's registration
// challenge, and the DTLS fingerprints of each session description, in a transcript that names
// both devices, their keys, the session and the role. The wire forms are in docs/protocol.md.
// Keys travel as base64 of the raw 32 bytes; the private key is kept as a JWK (sealed at rest).

export interface DeviceIdentity {
  /** base64 of the raw public key */
  publicKey: string;
  privateKey: CryptoKey;
}

const ED25519 = { name: 'Ed25519' } as const;

function b64(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function unb64(text: string): Uint8Array<ArrayBuffer> | null {
  try {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

function fromBase64url(text: string): Uint8Array<ArrayBuffer> | null {
  const std = text.replace(/-/g, '+').replace(/_/g, '/');
  return unb64(std + '='.repeat((4 - (std.length % 4)) % 4));
}

/** Whether `v` looks like a public key: base64 of 32 bytes. */
export function isPublicKey(v: unknown): v is string {
  return typeof v === 'string' && v.length === 44 && unb64(v)?.length === 32;
}

/** A new key pair and its stored form (the private JWK as text). */
export async function generateIdentity(): Promise<{ identity: DeviceIdentity; stored: string }> {
  const pair = (await crypto.subtle.generateKey(ED25519, true, ['sign', 'verify'])) as CryptoKeyPair;
  const jwk = await crypto.subtle.exportKey('jwk', pair.privateKey);
  const stored = JSON.stringify(jwk);
  const identity = await importIdentity(stored);
  if (!identity) throw new Error('generated key cannot be read back');
  return { identity, stored };
}

/** The identity in its stored form, or null when the text is not an Ed25519 private JWK. */
export async function importIdentity(stored: string): Promise<DeviceIdentity | null> {
  try {
    const jwk = JSON.parse(stored) as JsonWebKey;
    if (jwk.kty !== 'OKP' || jwk.crv !== 'Ed25519' || typeof jwk.d !== 'string' || typeof jwk.x !== 'string')
      return null;
    const raw = fromBase64url(jwk.x);
    if (!raw || raw.length !== 32) return null;
    const privateKey = await crypto.subtle.importKey('jwk', { ...jwk, key_ops: ['sign'] }, ED25519, false, ['sign']);
    return { publicKey: b64(raw), privateKey };
  } catch {
    return null;
  }
}

export async function sign(identity: DeviceIdentity, text: string): Promise<string> {
  const sig = await crypto.subtle.sign(ED25519, identity.privateKey, new TextEncoder().encode(text));
  return b64(new Uint8Array(sig));
}

/** Whether `signature` (base64) signs `text` under `publicKey`; false for anything malformed. */
export async function verify(publicKey: string, text: string, signature: unknown): Promise<boolean> {
  if (!isPublicKey(publicKey) || typeof signature !== 'string') return false;
  const raw = unb64(publicKey);
  const sig = unb64(signature);
  if (!raw || !sig || sig.length !== 64) return false;
  try {
    const key = await crypto.subtle.importKey('raw', raw, ED25519, false, ['verify']);
    return await crypto.subtle.verify(ED25519, key, sig, new TextEncoder().encode(text));
  } catch {
    return false;
  }
}

/** What a device signs to register (the server builds the same text). */
export function registerProofText(challenge: string, id: string): string {
  return `veltrun-register-v1\n${challenge}\n${id}`;
}

/**
 * The DTLS fingerprints of a session description, normalised (algorithm lower case, hex upper
 * case), sorted and without repeats. Empty when the description names none.
 */
export function sdpFingerprints(sdp: string): string[] {
  const out = new Set<string>();
  for (const line of sdp.split(/\r?\n/)) {
    const m = /^a=fingerprint:(\S+)\s+([0-9A-Fa-f:]+)\s*$/.exec(line);
    if (m) out.add(`${m[1].toLowerCase()} ${m[2].toUpperCase()}`);
  }
  return [...out].sort();
}

export type SignerRole = 'host' | 'viewer';

export interface TranscriptParts {
  /** Who signs: the host signs its offers, the viewer its answers. */
  role: SignerRole;
  hostId: string;
  viewerId: string;
  sessionId: string;
  hostKey: string;
  viewerKey: string;
  fingerprints: string[];
}

export function dtlsTranscript(p: TranscriptParts): string {
  return [
    'veltrun-dtls-v1',
    `role=${p.role}`,
    `host=${p.hostId}`,
    `viewer=${p.viewerId}`,
    `session=${p.sessionId}`,
    `hostKey=${p.hostKey}`,
    `viewerKey=${p.viewerKey}`,
    ...p.fingerprints.map((f) => `fingerprint=${f}`),
  ].join('\n');
}

/**
 * Six digits both users can compare ("123 456"), from a hash of the two keys in a fixed order:
 * the host's first. A server that swapped either key shows other digits on one side.
 */
export async function shortCode(hostKey: string, viewerKey: string): Promise<string> {
  const text = `veltrun-short-code-v1\n${hostKey}\n${viewerKey}`;
  const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  const n = (((hash[0] << 24) >>> 0) + (hash[1] << 16) + (hash[2] << 8) + hash[3]) % 1_000_000;
  const digits = String(n).padStart(6, '0');
  return `${digits.slice(0, 3)} ${digits.slice(3)}`;
}
