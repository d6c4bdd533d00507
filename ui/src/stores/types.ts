import type { SessionRights } from '../rtc/sessionRights';

export type Quality = 'auto' | 'high' | 'medium' | 'low';

export interface Settings {
  language: string;
  autoStart: boolean;
  allowUnattended: boolean;
  unattendedPassword: string;
  /** What a viewer that got in unattended may do. */
  unattendedRights: SessionRights;
  displayQuality: Quality;
  audioEnabled: boolean;
  clipboardSync: boolean;
  signalingServer: string;
  maxBandwidthMbps: number;
}

export interface RecentPeer {
  id: string;
  name: string;
  platform: string;
  lastSeen: string;
  online: boolean;
  favorite: boolean;
}

export interface Session {
  sessionId: string;
  peerId: string;
  peerName: string;
  peerPlatform: string;
  startedAt: number;
  latencyMs: number;
  bandwidthMbps: number;
  fps: number;
  decodeMs?: number;
  jitterMs?: number;
  /** The peer's public key this session is bound to; its descriptions must carry its signature. */
  peerKey?: string;
}

export interface PeerInfo {
  hostname?: string;
  platform?: string;
  ip?: string;
  /** The device's public key as the server relays it (checked against signatures and pins). */
  publicKey?: string;
}

export interface IncomingRequest {
  sessionId: string;
  fromId: string;
  fromInfo: PeerInfo;
  /** Date.now() when the request arrived. */
  receivedAt?: number;
}

export interface Attachment {
  kind: 'image' | 'file';
  name: string;
  mime: string;
  size: number;
  dataUrl: string;
}

export interface ChatMessage {
  id: string;
  timestamp: string;
  sender: 'local' | 'remote';
  text: string;
  attachment?: Attachment;
}

export type ConnectionStatus = 'disconnected' | 'connecting' | 'connected' | 'reconnecting';
