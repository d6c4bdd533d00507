// What the viewer of this host's session may do. Nothing until the host's user accepted the
// session (or, unattended, the viewer proved the password): both host paths read these rights
// from the one function that grants them, the manager's authorizeHostSession.
import { compactId } from '../lib/format';
import type { SessionRights } from './sessionRights';

export const NO_RIGHTS: SessionRights = Object.freeze({ view: false, control: false, clipboard: false, files: false });

/** The rights granted to the current session's viewer; forgotten when the session ends. */
export class HostRights {
  private granted: { peer: string; rights: SessionRights } | null = null;

  grant(peer: string, rights: SessionRights): void {
    this.granted = { peer: compactId(peer), rights: { ...rights } };
  }

  of(peer: string | null): SessionRights {
    const g = this.granted;
    return g && peer !== null && g.peer === compactId(peer) ? g.rights : NO_RIGHTS;
  }

  clear(): void {
    this.granted = null;
  }
}
