// The unattended password end to end. The server never learns it: it hears a value derived from
// it (Argon2id, salted by the host's id and a label of its own), which it checks as a filter
// against guessing. The host never takes the server's word for it: the viewer proves knowledge of
// the password to the host itself, over the connected data channel, with CPace on ristretto255
// (libsodium). Its input is derived separately (another label), and its generator binds both DTLS
// fingerprints (the offer's and the answer's), so a server that relays different SDPs to each
// side makes the proof fail.
import type sodiumModule from 'libsodium-wrappers-sumo';
import { compactId } from './format';

type Sodium = typeof sodiumModule;

/** libsodium, loaded on first use (it is large, and most pages never need it). */
let loading: Promise<Sodium> | null = null;
function sodium(): Promise<Sodium> {
  loading ??= import('libsodium-wrappers-sumo').then(async ({ default: s }) => {
    await s.ready;
    return s;
  });
  return loading;
}

const SERVER_LABEL = 'veltrun/unattended-password/server/v1';
const PROOF_LABEL = 'veltrun/unattended-password/cpace/v1';
const HOST_CONFIRM = 'veltrun/cpace/confirm/host';
const VIEWER_CONFIRM = 'veltrun/cpace/confirm/viewer';

function argon2id(s: Sodium, password: string, label: string, hostId: string): Uint8Array {
  const salt = s.crypto_generichash(s.crypto_pwhash_SALTBYTES, `${label}\0${compactId(hostId)}`, null);
  return s.crypto_pwhash(
    32,
    password,
    salt,
    s.crypto_pwhash_OPSLIMIT_INTERACTIVE,
    s.crypto_pwhash_MEMLIMIT_INTERACTIVE,
    s.crypto_pwhash_ALG_ARGON2ID13,
  );
}

/** What `register` and `connect_request` carry instead of the password; empty for no password. */
export async function serverPassword(password: string, hostId: string): Promise<string> {
  if (!password) return '';
  const s = await sodium();
  return s.to_hex(argon2id(s, password, SERVER_LABEL, hostId));
}

/** The DTLS fingerprint an SDP announces ("sha-256 ab:cd:..."), lower case; empty when none. */
export function sdpFingerprint(sdp: string | null | undefined): string {
  const m = /^a=fingerprint:(\S+) ([0-9A-Fa-f:]+)\s*$/m.exec(sdp ?? '');
  return m ? `${m[1].toLowerCase()} ${m[2].toLowerCase()}` : '';
}

/** What a proof is bound to: the host, the viewer and both DTLS fingerprints. */
export interface ProofBinding {
  hostId: string;
  viewerId: string;
  offerFingerprint: string;
  answerFingerprint: string;
}

function transcript(b: ProofBinding): string {
  return [compactId(b.hostId), compactId(b.viewerId), b.offerFingerprint, b.answerFingerprint].join('\n');
}

export type ProofRole = 'host' | 'viewer';

/**
 * One side of the exchange: its share, then, with the other side's share, its own confirmation
 * and the check of the other's. Both shares and both confirmations go over the data channel.
 */
export class PasswordProof {
  private constructor(
    private readonly s: Sodium,
    private readonly role: ProofRole,
    private readonly binding: string,
    private readonly scalar: Uint8Array,
    /** This side's share (Base64). */
    readonly share: string,
  ) {}

  static async start(role: ProofRole, password: string, binding: ProofBinding): Promise<PasswordProof> {
    if (!binding.offerFingerprint || !binding.answerFingerprint) throw new Error('no DTLS fingerprint to bind to');
    const s = await sodium();
    const secret = argon2id(s, password, PROOF_LABEL, binding.hostId);
    const bound = transcript(binding);
    const generator = s.crypto_core_ristretto255_from_hash(s.crypto_generichash(64, s.from_string(bound), secret));
    const scalar = s.crypto_core_ristretto255_scalar_random();
    const share = s.crypto_scalarmult_ristretto255(scalar, generator);
    return new PasswordProof(s, role, bound, scalar, s.to_base64(share));
  }

  /**
   * The session key's confirmations for the other side's `share`: `own` to send, `check` for the
   * other's; null when the share is not a valid point (or the identity).
   */
  finish(peerShare: string): { own: string; check: (confirm: unknown) => boolean } | null {
    const s = this.s;
    let peer: Uint8Array;
    let k: Uint8Array;
    try {
      peer = s.from_base64(peerShare);
      if (!s.crypto_core_ristretto255_is_valid_point(peer)) return null;
      k = s.crypto_scalarmult_ristretto255(this.scalar, peer);
    } catch {
      return null;
    }
    const own = s.from_base64(this.share);
    const [hostShare, viewerShare] = this.role === 'host' ? [own, peer] : [peer, own];
    const isk = s.crypto_generichash(
      32,
      new Uint8Array([...s.from_string(this.binding), ...hostShare, ...viewerShare, ...k]),
      null,
    );
    const tag = (label: string) => s.crypto_generichash(32, s.from_string(label), isk);
    const mine = tag(this.role === 'host' ? HOST_CONFIRM : VIEWER_CONFIRM);
    const theirs = tag(this.role === 'host' ? VIEWER_CONFIRM : HOST_CONFIRM);
    return {
      own: s.to_base64(mine),
      check: (confirm) => {
        if (typeof confirm !== 'string') return false;
        try {
          const got = s.from_base64(confirm);
          return got.length === theirs.length && s.memcmp(got, theirs);
        } catch {
          return false;
        }
      },
    };
  }
}
