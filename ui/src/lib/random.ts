// Randomness for identities and secrets: always the platform's cryptographically secure source.

const PASSWORD_ALPHABET = 'abcdefghijkmnpqrstuvwxyz23456789';

/** `count` values uniformly distributed in [0, bound), by rejection sampling (no modulo bias). */
export function randomBelow(bound: number, count: number): number[] {
  const limit = Math.floor(256 / bound) * bound;
  const out: number[] = [];
  while (out.length < count) {
    const bytes = crypto.getRandomValues(new Uint8Array(count * 2));
    for (const b of bytes) {
      if (b < limit) out.push(b % bound);
      if (out.length === count) break;
    }
  }
  return out;
}

/** Nine random digits in display form, "000 000 000". */
export function generateDeviceId(): string {
  const d = randomBelow(10, 9).join('');
  return `${d.slice(0, 3)} ${d.slice(3, 6)} ${d.slice(6, 9)}`;
}

/** Eight characters from the unambiguous alphabet. */
export function generatePassword(): string {
  return randomBelow(PASSWORD_ALPHABET.length, 8)
    .map((i) => PASSWORD_ALPHABET[i])
    .join('');
}

export function base64url(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** The device key bound to our id by the signaling server: 256 random bits, base64url. */
export function generateDeviceKey(): string {
  return base64url(crypto.getRandomValues(new Uint8Array(32)));
}

/** RFC 4122 version 4 UUID; crypto.randomUUID exists only in secure contexts. */
export function uuid(): string {
  if (typeof crypto.randomUUID === 'function') {
    try {
      return crypto.randomUUID();
    } catch {
      /* fall through */
    }
  }
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
