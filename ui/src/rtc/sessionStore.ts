// The session as the screens see it: one zustand store per RTC manager, written by the session's
// parts whenever something visible changes, read through the selectors below.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { MonitorInfo } from '../lib/platform';
import type { SessionRights } from './sessionRights';
import type { RtcEventName, RtcManagerDeps, RtcRole } from './types';

export interface RtcSessionState {
  /**
   * Where the connection stands: 'idle', the set-up steps ('native-handshake',
   * 'requesting-screen', 'creating-offer', 'offer-sent', 'received-offer', 'answer-sent'),
   * 'reconnecting', or the peer connection's own state.
   */
  state: string;
  peerId: string | null;
  role: RtcRole;
  /** The low-latency video channel is in use... */
  lowLatencyActive: boolean;
  /** ...and its picture is being drawn. */
  lowLatRendering: boolean;
  /** The host's monitors, as its last list named them (viewer). */
  monitors: MonitorInfo[];
  reconnectAttempts: number;
  /**
   * What the viewer may do in this session: on a host, what its user granted (withdrawn rights
   * taken out); on a viewer, what its host said (null: the host said nothing).
   */
  rights: SessionRights | null;
  /** Read off the live connection each time the store is written. */
  hasStream: boolean;
  dcState: string;
  connected: boolean;
}

export type RtcStore = StoreApi<RtcSessionState>;

export const IDLE_SESSION: RtcSessionState = {
  state: 'idle',
  peerId: null,
  role: null,
  lowLatencyActive: false,
  lowLatRendering: false,
  monitors: [],
  reconnectAttempts: 0,
  rights: null,
  hasStream: false,
  dcState: 'none',
  connected: false,
};

export function createRtcStore(): RtcStore {
  return createStore<RtcSessionState>()(() => ({ ...IDLE_SESSION }));
}

export const selectState = (s: RtcSessionState) => s.state;
export const selectPeerId = (s: RtcSessionState) => s.peerId;
export const selectRole = (s: RtcSessionState) => s.role;
export const selectLowLatencyActive = (s: RtcSessionState) => s.lowLatencyActive;
export const selectLowLatRendering = (s: RtcSessionState) => s.lowLatRendering;
export const selectMonitors = (s: RtcSessionState) => s.monitors;
export const selectHasStream = (s: RtcSessionState) => s.hasStream;
export const selectDcState = (s: RtcSessionState) => s.dcState;
export const selectConnected = (s: RtcSessionState) => s.connected;
export const selectRights = (s: RtcSessionState) => s.rights;

/** What every part of a session shares: its dependencies, its store and its events. */
export interface RtcContext {
  readonly deps: RtcManagerDeps;
  readonly store: RtcStore;
  emit(event: RtcEventName, payload?: unknown): void;
  /** Writes `patch`, with the live parts of the state (stream, channel, connection) read afresh. */
  publish(patch?: Partial<RtcSessionState>): void;
  /**
   * Runs `fn` with the writes it makes held back and made as one at its end: a teardown is never
   * seen half done (a listener that ended the session again from there would recurse).
   */
  batch(fn: () => void): void;
}

export function sessionOf(ctx: RtcContext): RtcSessionState {
  return ctx.store.getState();
}
