// The one account of the session this device takes part in. Everything the user sees of a
// session (the viewer screen, the host's banner, the overlay, the status texts) is derived from
// it, and when it ends every part of the session ends with it.
import type { ConnectionStatus, Session } from './types';

export type SessionPhase =
  | 'idle' // no session
  | 'requesting' // this viewer asked a host and waits for the answer
  | 'active' // accepted (viewer) or established (host): shown on both sides
  | 'reconnecting'; // shown, its peer connection lost for the moment

export type SessionRole = 'host' | 'viewer';

export interface SessionState {
  phase: SessionPhase;
  role: SessionRole | null;
  session: Session | null;
}

/** Why a session or request ended; the screens word their notices from it. */
export type EndReason =
  | 'local' // this side's user ended it
  | 'peer' // the other side ended it
  | 'server-lost' // the signaling connection dropped; the server ends the session for both
  | 'connection-lost' // the peer connection failed and did not come back
  | 'sharing-stopped'; // the host's capture ended

export type SessionEvent =
  | { type: 'request-sent' }
  | { type: 'request-failed' }
  | { type: 'accepted'; session: Session }
  | { type: 'established'; session: Session }
  | { type: 'media-connected' }
  | { type: 'media-lost' }
  | { type: 'ended'; reason: EndReason };

export const NO_SESSION: SessionState = { phase: 'idle', role: null, session: null };

const shown = (s: SessionState) => s.phase === 'active' || s.phase === 'reconnecting';

export function nextSessionState(state: SessionState, event: SessionEvent): SessionState {
  switch (event.type) {
    case 'request-sent':
      // A request does not replace a session on screen.
      return shown(state) ? state : { phase: 'requesting', role: 'viewer', session: null };
    case 'request-failed':
      return state.phase === 'requesting' ? NO_SESSION : state;
    case 'accepted':
      return { phase: 'active', role: 'viewer', session: event.session };
    case 'established':
      return { phase: 'active', role: 'host', session: event.session };
    case 'media-connected':
      return state.phase === 'reconnecting' ? { ...state, phase: 'active' } : state;
    case 'media-lost':
      return state.phase === 'active' ? { ...state, phase: 'reconnecting' } : state;
    case 'ended':
      return NO_SESSION;
  }
}

export function connectionStatusOf(state: SessionState): ConnectionStatus {
  switch (state.phase) {
    case 'requesting':
      return 'connecting';
    case 'active':
      return 'connected';
    case 'reconnecting':
      return 'reconnecting';
    default:
      return 'disconnected';
  }
}

/** Whether the session on screen has this role (the host's banner, the viewer screen). */
export const isShownAs = (state: SessionState, role: SessionRole) => shown(state) && state.role === role;
