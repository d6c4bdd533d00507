// The contract between the application frame / screens and the peer-connection manager.
import type { MonitorInfo } from '../lib/platform';
import type { SignalingClient } from '../signaling/client';
import type { Quality } from '../stores/types';
import type { SessionRights } from './sessionRights';
import type { IdentitySource } from './sessionIdentity';

export interface RtcManagerDeps {
  signaling: SignalingClient;
  /** The peer id of the application's current session, if any. */
  sessionPeerId: () => string | null;
  /** GET endpoint for TURN credentials, derived from the signaling endpoint in use. */
  turnCredentialUrl: () => string;
  /** The token the endpoint asks for (the signaling server's latest); empty when none yet. */
  turnToken?: () => string;
  /** The `clipboardSync` setting; clipboard text and files are exchanged only while it is on. */
  clipboardSync?: () => boolean;
  /** The `displayQuality` setting: what a viewer asks the host for when a session starts. */
  defaultQuality?: () => Quality;
  /**
   * Signs this side's session descriptions and checks the peer's. Only tests of the parts go
   * without it; the app always has it, and then applies no description its peer did not sign.
   */
  identity?: IdentitySource;
  /** This device's id (the unattended password proof is bound to both ids). */
  myId?: () => string;
  /** The unattended password while unattended access is on; null otherwise. */
  unattendedPassword?: () => string | null;
}

/** The user's answer to an incoming file. */
export type FileDecision = 'accept' | 'refuse' | 'always';

export type RtcRole = 'host' | 'viewer' | null;

export type RtcEventName =
  | 'connected'
  | 'connection-lost'
  | 'disconnected'
  | 'reconnecting'
  | 'stream-received'
  | 'datachannel-open'
  | 'datachannel-close'
  | 'stats'
  | 'clipboard-text'
  | 'clipboard-sent'
  | 'file-receiving'
  | 'file-progress'
  | 'file-received'
  | 'file-sending'
  | 'file-sent'
  | 'file-failed'
  | 'file-offer'
  | 'file-offer-closed'
  | 'monitor-list'
  | 'monitor-switched'
  | 'sharing-stopped'
  | 'quality-changed'
  | 'input-unavailable'
  | 'proof-failed'
  | 'cleanup';

export type RtcEventHandler = (event: RtcEventName, payload?: any) => void;

export interface RtcStats {
  latencyMs: number;
  fps: number;
  bandwidthMbps: number;
  decodeMs: number;
  jitterMs: number;
}

/** What the UI needs from the manager; the manager owns the single peer connection. */
export interface RtcManagerApi {
  readonly state: string;
  readonly peerId: string | null;
  readonly role: RtcRole;
  readonly lowLatencyActive: boolean;
  readonly lowLatRendering: boolean;
  readonly monitors: MonitorInfo[];
  readonly hasStream: boolean;
  readonly dcState: string;
  readonly isConnected: boolean;
  /** Host: what its user granted this session's viewer; viewer: what its host said (null: nothing). */
  readonly rights: SessionRights | null;

  subscribe(listener: () => void): () => void;
  onEvent(handler: RtcEventHandler): () => void;
  /** Host: shares with `peerId`, whose viewer may do what `rights` grant once authorized. */
  startSharing(peerId: string, rights?: SessionRights): Promise<void>;
  /** Host: the session's rights change (a right withdrawn); the viewer is told. */
  setHostRights(rights: SessionRights): void;
  /** Grants the host session's viewer `rights` (after the host's user consented). */
  authorizeHostSession(peer: string, rights: SessionRights): void;
  rightsOf(peer: string | null): SessionRights;
  /** An unattended session: rights only after the viewer proved the password on the data channel. */
  expectUnattendedProof(peer: string): void;
  setQuality(level: Quality): void;
  disconnect(): void;
  cleanup(): void;
  bindVideo(el: HTMLVideoElement | null): void;
  bindCanvas(el: HTMLCanvasElement | null): void;
  sendInput(event: Record<string, unknown>): void;
  sendFileFromClipboard(): Promise<string | null>;
  sendFileFromPicker(file: File): Promise<string>;
  requestMonitorSwitch(index: number): void;
  requestMonitorList(): void;
}
