// Messages between the UI and the signaling server. Device ids travel without spaces.
import type { Attachment, PeerInfo } from '../stores/types';
import { isPublicKey } from '../lib/identity';

export interface RegisterMessage {
  type: 'register';
  id: string;
  password: string;
  hostname: string;
  platform: string;
  /** An older device's random secret; sent with a key pair only to move its id to the key pair. */
  deviceKey?: string;
  /** base64 Ed25519 public key the id is bound to. */
  publicKey?: string;
  /** base64 signature of the server's challenge (see lib/identity.ts). */
  signature?: string;
}

export type ClientMessage =
  | RegisterMessage
  | { type: 'connect_request'; fromId: string; toId: string; password: string }
  | { type: 'connect_response'; sessionId: string; accepted: boolean }
  | { type: 'offer'; targetId: string; sdp: string }
  | { type: 'answer'; targetId: string; sdp: string }
  | { type: 'ice_candidate'; targetId: string; candidate: RTCIceCandidateInit }
  | { type: 'chat_message'; targetId: string; text: string; attachment?: Attachment; timestamp: string }
  | ({ type: 'input_event'; targetId: string } & Record<string, unknown>)
  | { type: 'screen_request'; targetId: string }
  | { type: 'disconnect'; sessionId: string }
  | { type: 'file_chunk'; targetId: string; transferId: string; seq: number; data: string; total: number };

/** Any message object as received; fields are checked where they are used. */
export interface ServerMessage {
  type: string;
  [field: string]: unknown;
}

export function str(v: unknown, fallback = ''): string {
  return typeof v === 'string' ? v : fallback;
}

export function peerInfoOf(v: unknown): PeerInfo {
  if (!v || typeof v !== 'object') return {};
  const o = v as Record<string, unknown>;
  const info: PeerInfo = {};
  if (typeof o.hostname === 'string' && o.hostname) info.hostname = o.hostname;
  if (typeof o.platform === 'string' && o.platform) info.platform = o.platform;
  if (typeof o.ip === 'string' && o.ip) info.ip = o.ip;
  if (isPublicKey(o.publicKey)) info.publicKey = o.publicKey;
  return info;
}

/** "Windows PC" when the user agent names Windows, otherwise "Linux PC". */
export function hostnameFor(userAgent: string): string {
  return userAgent.includes('Windows') ? 'Windows PC' : 'Linux PC';
}
