// The host's own record of the sessions its user accepted. The signaling server's word that a
// session is established is not consent: the host shares its screen only for a session its user
// accepted in its own dialog (or its trusted-peer rule accepted), or for an unattended one while
// its own unattended access is on. Anything else is refused, logged and shown.
import { compactId } from '../lib/format';
import { str, type ServerMessage } from '../signaling/protocol';

export const UNKNOWN_SESSION_TEXT = '알 수 없는 세션 요청을 거부했습니다';

/** More acceptances than requests can be open at once are never waiting for their session. */
const MAX_ACCEPTED = 16;

/** How the host admitted an established session. */
export type Admission = 'accepted' | 'unattended';

export class HostConsent {
  /** sessionId → the viewer's id, for acceptances whose session has not been established yet. */
  private readonly accepted = new Map<string, string>();

  /** This host's user (or its trusted-peer rule) accepted `sessionId` from `fromId`. */
  accept(sessionId: string, fromId: string): void {
    if (!sessionId) return;
    this.accepted.delete(sessionId);
    this.accepted.set(sessionId, compactId(fromId));
    while (this.accepted.size > MAX_ACCEPTED) this.accepted.delete(this.accepted.keys().next().value as string);
  }

  /**
   * Whether the established session `msg` may start, and how; an acceptance is used once. An
   * unattended session needs this host's own unattended access on.
   */
  admit(msg: ServerMessage, allowUnattended: boolean): Admission | null {
    const sessionId = str(msg.sessionId);
    const peer = compactId(str(msg.peerId));
    const from = this.accepted.get(sessionId);
    if (sessionId && from !== undefined) {
      this.accepted.delete(sessionId);
      if (from === peer) return 'accepted';
    }
    if (msg.unattended === true && allowUnattended) return 'unattended';
    return null;
  }
}

export const hostConsent = new HostConsent();
