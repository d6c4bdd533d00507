// The unattended session's password proof on the connected data channel (lib/passwordProof.ts):
// the host challenges as soon as a reliable channel to the viewer opens (its own proof channel on
// the web path, the native session's clipboard and file channel on the native path), the viewer
// answers with its share and confirmation, and only a correct proof grants the viewer its rights.
// A wrong, malformed or missing proof ends the session on both sides.
import { compactId } from '../lib/format';
import { PasswordProof, sdpFingerprint, type ProofBinding } from '../lib/passwordProof';

/** The web host path's channel for the proof: reliable and ordered. */
export const PROOF_CHANNEL = 'unattended-proof';
export const PROOF_FAILED_TEXT = '비밀번호 확인에 실패해 세션을 종료했습니다';
/** How long the host waits for the viewer's proof once it challenged. */
export const PROOF_WAIT_MS = 20_000;
/** How long a host that told the viewer its proof failed waits for it to leave before it ends the session. */
export const PROOF_NOTICE_MS = 3_000;

export type ProofMessage =
  | { type: 'auth-challenge'; share: string }
  | { type: 'auth-proof'; share: string; confirm: string }
  | { type: 'auth-result'; ok: boolean; confirm: string };

const MAX_FIELD = 256;
const field = (v: unknown) => (typeof v === 'string' && v.length <= MAX_FIELD ? v : '');

/** A proof message, parsed from JSON text or taken as an object; null for anything else. */
export function readProofMessage(data: unknown): ProofMessage | null {
  let v = data;
  if (typeof v === 'string') {
    if (!v.startsWith('{"type":"auth-')) return null;
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  if (!v || typeof v !== 'object') return null;
  const m = v as Record<string, unknown>;
  switch (m.type) {
    case 'auth-challenge':
      return { type: 'auth-challenge', share: field(m.share) };
    case 'auth-proof':
      return { type: 'auth-proof', share: field(m.share), confirm: field(m.confirm) };
    case 'auth-result':
      return { type: 'auth-result', ok: m.ok === true, confirm: field(m.confirm) };
    default:
      return null;
  }
}

/** The SDPs of the connection the proof runs on: the offer's and the answer's. */
export interface ProofSdps {
  offer: string | null | undefined;
  answer: string | null | undefined;
}

export type ProofSend = (msg: ProofMessage) => unknown;

export interface UnattendedProofHooks {
  myId(): string;
  /** The host's unattended password while its unattended access is on; null otherwise. */
  hostPassword(): string | null;
  /** The viewer proved the password: its rights may be granted. */
  proved(peer: string): void;
  /**
   * The proof failed: the session ends (with PROOF_FAILED_TEXT). On the host (`told`: the viewer
   * was sent the failed result) the viewer is given a moment to hear why before the end.
   */
  failed(peer: string, role: 'host' | 'viewer', told: boolean): void;
}

type Timer = ReturnType<typeof setTimeout>;

export class UnattendedProof {
  /** Viewer: the password it gave for each host it asked. */
  private readonly passwords = new Map<string, string>();
  /** Host: the viewer whose proof is awaited, and the challenge sent to it. */
  private awaited: { peer: string; proof: Promise<PasswordProof> | null; send: ProofSend | null } | null = null;
  private timer: Timer | null = null;

  constructor(private readonly hooks: UnattendedProofHooks) {}

  /** Viewer: remembers the password it asked `hostId` with (the last request's). */
  remember(hostId: string, password: string): void {
    this.passwords.clear();
    if (password) this.passwords.set(compactId(hostId), password);
  }

  /** Host: an unattended session with `peer` starts; nothing is granted until its proof. */
  expect(peer: string): void {
    this.clearTimer();
    this.awaited = { peer: compactId(peer), proof: null, send: null };
  }

  /** Host: whether a proof from `peer` is awaited. */
  awaits(peer: string | null): boolean {
    return this.awaited !== null && peer !== null && this.awaited.peer === compactId(peer);
  }

  /** Host: a reliable channel to `peer` opened on the connection of `sdps`: the challenge goes out. */
  challenge(peer: string, sdps: ProofSdps, send: ProofSend): void {
    const a = this.awaited;
    if (!a || a.peer !== compactId(peer)) return;
    const password = this.hooks.hostPassword();
    const binding = this.binding(this.hooks.myId(), a.peer, sdps);
    if (!password || !binding) {
      this.fail(a.peer, 'no unattended password or no fingerprints');
      return;
    }
    a.send = send;
    a.proof = PasswordProof.start('host', password, binding);
    this.clearTimer();
    this.timer = setTimeout(() => this.fail(a.peer, 'no proof in time'), PROOF_WAIT_MS);
    a.proof.then(
      (p) => {
        if (this.awaited === a) void send({ type: 'auth-challenge', share: p.share });
      },
      () => this.fail(a.peer, 'proof could not start'),
    );
  }

  /** Host: a proof message from `peer`. */
  async onHostMessage(peer: string, msg: ProofMessage): Promise<void> {
    const a = this.awaited;
    if (!a || a.peer !== compactId(peer) || !a.proof || !a.send) return;
    if (msg.type !== 'auth-proof') return;
    const proof = await a.proof.catch(() => null);
    if (this.awaited !== a) return;
    const done = proof?.finish(msg.share) ?? null;
    if (!done || !done.check(msg.confirm)) {
      void a.send({ type: 'auth-result', ok: false, confirm: '' });
      this.fail(a.peer, 'wrong proof', true);
      return;
    }
    this.clearTimer();
    this.awaited = null;
    void a.send({ type: 'auth-result', ok: true, confirm: done.own });
    console.info('[proof] the viewer proved the unattended password:', a.peer);
    this.hooks.proved(a.peer);
  }

  /** Viewer: a proof message from host `peer` on the connection of `sdps`; answers with `send`. */
  private viewerRun: { peer: string; check: ((c: unknown) => boolean) | null } | null = null;

  async onViewerMessage(peer: string, msg: ProofMessage, sdps: ProofSdps, send: ProofSend): Promise<void> {
    const host = compactId(peer);
    if (msg.type === 'auth-challenge') {
      const password = this.passwords.get(host) ?? '';
      const binding = this.binding(host, this.hooks.myId(), sdps);
      if (!password || !binding) {
        void send({ type: 'auth-proof', share: '', confirm: '' });
        return;
      }
      const proof = await PasswordProof.start('viewer', password, binding);
      const done = proof.finish(msg.share);
      this.viewerRun = { peer: host, check: done?.check ?? null };
      void send({ type: 'auth-proof', share: proof.share, confirm: done?.own ?? '' });
      return;
    }
    if (msg.type !== 'auth-result') return;
    const run = this.viewerRun;
    this.viewerRun = null;
    // A host that does not know the password either cannot confirm it: the viewer leaves too.
    if (!msg.ok || !run || run.peer !== host || !run.check?.(msg.confirm)) {
      console.warn('[proof] the password proof failed with host', host);
      this.hooks.failed(host, 'viewer', false);
    }
  }

  /** The session ended: nothing is awaited any more. */
  end(): void {
    this.clearTimer();
    this.awaited = null;
    this.viewerRun = null;
  }

  private binding(hostId: string, viewerId: string, sdps: ProofSdps): ProofBinding | null {
    const offerFingerprint = sdpFingerprint(sdps.offer);
    const answerFingerprint = sdpFingerprint(sdps.answer);
    if (!offerFingerprint || !answerFingerprint) return null;
    return { hostId, viewerId, offerFingerprint, answerFingerprint };
  }

  private fail(peer: string, why: string, told = false): void {
    if (!this.awaited || this.awaited.peer !== peer) return;
    console.warn('[proof] unattended session refused:', why, peer);
    this.end();
    this.hooks.failed(peer, 'host', told);
  }

  private clearTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
