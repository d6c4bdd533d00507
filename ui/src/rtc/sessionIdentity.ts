// The session descriptions each side signs and checks: the host signs its offers, the viewer its
// answers, over the DTLS fingerprints in the SDP (lib/identity.ts dtlsTranscript), with the key
// its id is bound to. A description whose signature does not hold under the key the session is
// bound to is never applied, so no DTLS connection the peer did not sign ever carries anything.
import { dtlsTranscript, sdpFingerprints, sign, verify, type DeviceIdentity, type SignerRole } from '../lib/identity';

/** The log line when a description fails its check (the dialog explains it to the user). */
export const IDENTITY_REFUSED_TEXT = '상대 장치의 신원을 확인할 수 없어 연결을 거부했습니다';

export interface IdentitySource {
  /** This device's compact id and signing key. */
  self(): Promise<{ id: string; identity: DeviceIdentity }>;
  /** The running session this page accepted: its id and the peer's key ('' when none is known). */
  session(): { sessionId: string; peerKey: string } | null;
  /** The peer's description held under `peerKey` (this side has `role`). */
  verified(role: SignerRole, peerId: string, peerKey: string): void;
  /** A description failed its check: the session ends and the user is told why. */
  refused(peerId: string): void;
}

interface Parts {
  role: SignerRole;
  selfId: string;
  selfKey: string;
  peerId: string;
  peerKey: string;
  sessionId: string;
  sdp: string;
}

function transcript(p: Parts, signer: SignerRole): string | null {
  const fingerprints = sdpFingerprints(p.sdp);
  if (fingerprints.length === 0 || !p.peerKey || !p.sessionId) return null;
  const host = p.role === 'host';
  return dtlsTranscript({
    role: signer,
    hostId: host ? p.selfId : p.peerId,
    viewerId: host ? p.peerId : p.selfId,
    hostKey: host ? p.selfKey : p.peerKey,
    viewerKey: host ? p.peerKey : p.selfKey,
    sessionId: p.sessionId,
    fingerprints,
  });
}

async function parts(src: IdentitySource, role: SignerRole, peerId: string, sdp: string) {
  const session = src.session();
  if (!session) return null;
  const { id, identity } = await src.self();
  const p: Parts = {
    role,
    selfId: id,
    selfKey: identity.publicKey,
    peerId,
    peerKey: session.peerKey,
    sessionId: session.sessionId,
    sdp,
  };
  return { p, identity };
}

/** The signature this side (`role`) adds to its description for `peerId`; null when it cannot sign. */
export async function signDescription(
  src: IdentitySource,
  role: SignerRole,
  peerId: string,
  sdp: string,
): Promise<string | null> {
  const got = await parts(src, role, peerId, sdp);
  const text = got && transcript(got.p, role);
  return text ? sign(got.identity, text) : null;
}

/** Whether the peer's description carries the peer's signature for this session; tells the user when not. */
export async function checkDescription(
  src: IdentitySource,
  role: SignerRole,
  peerId: string,
  sdp: string,
  signature: unknown,
): Promise<boolean> {
  const got = await parts(src, role, peerId, sdp);
  const peerRole: SignerRole = role === 'host' ? 'viewer' : 'host';
  const text = got && transcript(got.p, peerRole);
  const ok = !!text && (await verify(got.p.peerKey, text, signature));
  if (ok) {
    src.verified(role, peerId, got.p.peerKey);
  } else {
    console.warn('[RTC]', IDENTITY_REFUSED_TEXT, `(${peerId}: no valid signature of the peer on its description)`);
    src.refused(peerId);
  }
  return ok;
}
