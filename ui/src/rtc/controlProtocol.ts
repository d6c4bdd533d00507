// The messages two peers exchange on their data channels, typed, with their encoding and the
// checks every received one passes (docs/protocol.md, "Peer-to-peer data channels"). JSON text
// with a hyphenated `type`; pointer and wheel input also in the compact binary form.
import type { MonitorInfo } from '../lib/platform';
import { str } from '../signaling/protocol';
import type { Quality } from '../stores/types';
import { readCompact, type InputEvent } from './compactInput';
import { readRights, RIGHTS_MESSAGE, type SessionRights } from './sessionRights';

/** The control channel a host opens: unordered, no retransmits (input must not wait). */
export const CONTROL_CHANNEL = 'input';
/** The control channel a viewer opens when its host opened none. */
export const VIEWER_CONTROL_CHANNEL = 'viewer-input';
/**
 * Keys and buttons beside "input": reliable and ordered, so no key-up or button release is lost.
 * Pointer moves and the wheel stay on the lossy "input" channel; with a peer that does not open
 * this channel every event goes there.
 */
export const KEY_CHANNEL = 'input-keys';
/**
 * The reliable, ordered channel a native host opens for clipboard text and files (its page checks
 * and keeps them). With a host that opens it, clipboard text and every file travel on it; with any
 * other host, on the control channel and per-transfer channels.
 */
export const TRANSFER_CHANNEL = 'clipboard-files';
/** One per transfer: reliable and ordered, so no chunk is lost or reordered. */
export const FILE_CHANNEL = 'file-transfer';
/** The low-latency picture: encoded frames as binary messages. */
export const LOWLAT_CHANNEL = 'lowlat-video';

export const QUALITIES: readonly Quality[] = ['auto', 'high', 'medium', 'low'];
/** Input events that go on the key channel when there is one. */
export const RELIABLE_INPUT: ReadonlySet<string> = new Set(['keydown', 'keyup', 'mousedown', 'mouseup']);

export interface FileStartMessage {
  type: 'file-start';
  transferId: string;
  fileName: string;
  size: number;
  totalChunks: number;
  sha256: string;
  /** Bytes per binary frame; absent when the chunks come as "file-chunk" texts. */
  chunkBytes?: number;
}

export interface FileChunkMessage {
  type: 'file-chunk';
  transferId: string;
  index: number;
  /** Base64 of the bytes. */
  chunk: string;
  total: number;
}

/**
 * The receiver's user took the file: the sender, which sent the start and one chunk, sends the
 * rest. Before it, a receiver holds that one chunk and refuses a transfer that sends more.
 */
export interface FileAcceptMessage {
  type: 'file-accept';
  transferId: string;
}

export interface FileAckMessage {
  type: 'file-ack';
  transferId: string;
  ok: boolean;
  error?: string;
}

/**
 * A native host's word when its transfer channel opens: it takes files there as binary frames of
 * up to `maxChunkBytes` (a host that does not send it takes "file-chunk" texts only).
 */
export interface FileOptionsMessage {
  type: 'file-options';
  maxChunkBytes: number;
}

/** Every message this side sends. */
export type ControlMessage =
  | { type: 'ping' }
  | { type: 'needKeyframe' }
  | { type: 'clipboard-text'; text: string }
  | FileStartMessage
  | FileChunkMessage
  | FileAcceptMessage
  | FileAckMessage
  | { type: 'switch-monitor'; monitorIndex: number }
  | { type: 'get-monitors' }
  | { type: 'set-quality'; quality: Quality }
  | { type: 'monitor-list'; monitors: MonitorInfo[] }
  | { type: typeof RIGHTS_MESSAGE; rights: SessionRights };

/**
 * A peer's file start or chunk as it came, with a transfer id: the file receiver checks the rest
 * of its members (a bad start is answered as a failed transfer).
 */
export interface ReceivedFileMessage {
  type: 'file-start' | 'file-chunk';
  transferId: string;
  body: Record<string, unknown>;
}

/** A checked message from a peer. */
export type PeerMessage =
  Exclude<ControlMessage, FileStartMessage | FileChunkMessage> | ReceivedFileMessage | FileOptionsMessage;

/**
 * What one received message is: a control message, an input event (any JSON object of no control
 * type, or a compact binary event; the injector checks its fields), or null for anything else.
 */
export type Decoded = { kind: 'message'; msg: PeerMessage } | { kind: 'input'; event: InputEvent } | null;

export function encodeControl(msg: ControlMessage): string {
  return JSON.stringify(msg);
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

/** A known message type, checked: the message, null when its members are wrong, undefined for no known type. */
function readKnown(v: Record<string, unknown>): PeerMessage | null | undefined {
  switch (v.type) {
    case 'ping':
    case 'needKeyframe':
    case 'get-monitors':
      return { type: v.type };
    case 'clipboard-text':
      return typeof v.text === 'string' ? { type: 'clipboard-text', text: v.text } : null;
    case 'file-start': {
      const transferId = str(v.transferId);
      return transferId ? { type: 'file-start', transferId, body: v } : null;
    }
    case 'file-chunk':
      return { type: 'file-chunk', transferId: str(v.transferId), body: v };
    case 'file-accept':
      return { type: 'file-accept', transferId: str(v.transferId) };
    case 'file-ack':
      return { type: 'file-ack', transferId: str(v.transferId), ok: v.ok === true, error: str(v.error) };
    case 'file-options': {
      const maxChunkBytes = Number(v.maxChunkBytes);
      return Number.isInteger(maxChunkBytes) && maxChunkBytes > 0 ? { type: 'file-options', maxChunkBytes } : null;
    }
    case 'switch-monitor': {
      const monitorIndex = Number(v.monitorIndex);
      return Number.isInteger(monitorIndex) ? { type: 'switch-monitor', monitorIndex } : null;
    }
    case 'set-quality':
      return QUALITIES.includes(v.quality as Quality) ? { type: 'set-quality', quality: v.quality as Quality } : null;
    case 'monitor-list':
      return {
        type: 'monitor-list',
        monitors: Array.isArray(v.monitors)
          ? (v.monitors as MonitorInfo[]).filter((m) => m && typeof m === 'object')
          : [],
      };
    case RIGHTS_MESSAGE: {
      const rights = readRights(v.rights);
      return rights ? { type: RIGHTS_MESSAGE, rights } : null;
    }
    default:
      return undefined;
  }
}

/** A JSON value from a peer (the native session hands its messages over parsed). */
export function readMessage(value: unknown): Decoded {
  if (!isRecord(value)) return null;
  const known = readKnown(value);
  if (known === undefined) return { kind: 'input', event: value };
  return known ? { kind: 'message', msg: known } : null;
}

/** One data-channel message: JSON text, or a binary frame with a compact input event. */
export function decodeControl(data: unknown): Decoded {
  if (typeof data !== 'string') {
    const buf = data instanceof ArrayBuffer ? data : ArrayBuffer.isView(data) ? data : null;
    const event = buf ? readCompact(buf) : null;
    return event ? { kind: 'input', event } : null;
  }
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  return readMessage(value);
}
