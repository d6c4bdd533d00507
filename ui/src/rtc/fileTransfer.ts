// File transfer pieces shared by both ends: the two chunk forms, the SHA-256 digest, the
// receiver's reassembly with its size and digest check, and the progress meter (speed, time left).
//
// Chunk forms. On a channel of its own (one per transfer, reliable and ordered) a file travels as
// raw binary frames of the announced `chunkBytes` each, in order, after its "file-start". On a link
// shared by every transfer (a native host's channel, the native session's bridge) each chunk is a
// "file-chunk" message with 64 000 Base64 characters (48 000 file bytes), which the native side
// relays as text.
//
// Consent. The sender sends the start and the first chunk, then waits for the receiver's
// "file-accept" (its user took the file) or "file-ack" (refused, failed) before the rest: nothing
// but that one chunk is held before the user's answer, and nothing reaches the disk.

import { safeFileName } from './fileNames';

/** Base64 characters per "file-chunk" message (48 000 file bytes). */
export const CHUNK_CHARS = 64_000;
/** File bytes per "file-chunk" message. */
export const TEXT_CHUNK_BYTES = 48_000;
/** File bytes per binary frame on a per-transfer channel. */
export const BINARY_CHUNK_BYTES = 65_536;
/** The binary frame sizes a receiver takes (browsers carry messages up to 256 KiB). */
export const MIN_BINARY_CHUNK = 1024;
export const MAX_BINARY_CHUNK = 262_144;

type Base64Bytes = Uint8Array & { toBase64?: () => string };
type Base64Decoder = { fromBase64?: (text: string) => Uint8Array };

export function bytesToBase64(bytes: Uint8Array): string {
  const native = (bytes as Base64Bytes).toBase64;
  if (typeof native === 'function') return native.call(bytes);
  let out = '';
  // 48 KiB at a time: a multiple of 3 bytes, so the pieces join into one valid Base64 text.
  for (let i = 0; i < bytes.length; i += 49_152) {
    const part = bytes.subarray(i, i + 49_152);
    let s = '';
    for (let j = 0; j < part.length; j += 0x2000) s += String.fromCharCode(...part.subarray(j, j + 0x2000));
    out += btoa(s);
  }
  return out;
}

/** Throws on text that is not Base64. */
export function base64ToBytes(text: string): Uint8Array {
  const native = (Uint8Array as unknown as Base64Decoder).fromBase64;
  if (typeof native === 'function') return native(text);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** The digest runs in the browser's crypto implementation, off the page's thread. */
export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as unknown as ArrayBuffer));
  return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function chunkCount(base64: string): number {
  return Math.ceil(base64.length / CHUNK_CHARS);
}

export function chunkAt(base64: string, index: number): string {
  return base64.slice(index * CHUNK_CHARS, (index + 1) * CHUNK_CHARS);
}

/** The "file-chunk" messages a file of `size` bytes takes. */
export function textChunkCount(size: number): number {
  return Math.ceil(size / TEXT_CHUNK_BYTES);
}

/** The Base64 text of chunk `index` of `bytes`; equal to chunkAt() of the whole file's text. */
export function textChunkAt(bytes: Uint8Array, index: number): string {
  return bytesToBase64(bytes.subarray(index * TEXT_CHUNK_BYTES, (index + 1) * TEXT_CHUNK_BYTES));
}

/** "<n>B", "<x.x>KB", "<x.x>MB". */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes}B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)}KB`;
  return `${(bytes / 1_048_576).toFixed(1)}MB`;
}

/** "<size>/s" as formatFileSize writes sizes. */
export function formatSpeed(bytesPerSecond: number): string {
  return `${formatFileSize(Math.max(0, Math.round(bytesPerSecond)))}/s`;
}

/** "<s>초 남음", "<m>분 <s>초 남음", "<h>시간 <m>분 남음"; empty when unknown. */
export function formatTimeLeft(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  const s = Math.ceil(seconds);
  if (s < 60) return `${s}초 남음`;
  if (s < 3600) return `${Math.floor(s / 60)}분 ${s % 60}초 남음`;
  return `${Math.floor(s / 3600)}시간 ${Math.floor((s % 3600) / 60)}분 남음`;
}

/**
 * Speed and time left of one transfer from the byte counts seen so far: the speed over the last
 * `windowMs` (so a stall shows at once and a burst does not linger), nothing until two samples.
 */
export class TransferMeter {
  private readonly samples: { t: number; bytes: number }[] = [];

  constructor(
    private readonly size: number,
    private readonly windowMs = 2000,
  ) {}

  add(bytes: number, now: number): void {
    const last = this.samples[this.samples.length - 1];
    if (last && now <= last.t) {
      last.bytes = Math.max(last.bytes, bytes);
      return;
    }
    this.samples.push({ t: now, bytes });
    // Keep one sample older than the window, so the window is always covered.
    while (this.samples.length > 2 && now - this.samples[1].t >= this.windowMs) this.samples.shift();
  }

  /** Bytes per second, or null before there is a time span to tell. */
  speed(): number | null {
    if (this.samples.length < 2) return null;
    const a = this.samples[0];
    const b = this.samples[this.samples.length - 1];
    return ((b.bytes - a.bytes) * 1000) / (b.t - a.t);
  }

  /** Seconds left at the current speed; null when unknown (no speed yet, or stalled). */
  secondsLeft(): number | null {
    const v = this.speed();
    const last = this.samples[this.samples.length - 1];
    if (v === null || v <= 0 || !last) return null;
    return Math.max(0, this.size - last.bytes) / v;
  }

  /** "12.3MB/s · 4초 남음" for the file panel; empty before the first speed. */
  describe(): string {
    const v = this.speed();
    if (v === null) return '';
    const left = this.secondsLeft();
    const eta = left === null ? '' : formatTimeLeft(left);
    return eta ? `${formatSpeed(v)} · ${eta}` : formatSpeed(v);
  }
}

export const FILE_DAMAGED = '파일 검증 실패 (크기 또는 SHA-256 불일치)';

/** Largest file sent or received (the desktop app keeps the same limit). */
export const MAX_FILE_BYTES = 64 * 1_048_576;
/** Transfers received at the same time. */
export const MAX_CONCURRENT_RECEIVES = 3;
/** A transfer with no chunk for this long is given up. */
export const RECEIVE_IDLE_MS = 30_000;

export const FILE_TOO_LARGE = `파일이 너무 큽니다 (최대 ${MAX_FILE_BYTES / 1_048_576}MB)`;
export const TOO_MANY_TRANSFERS = `동시에 받을 수 있는 파일은 최대 ${MAX_CONCURRENT_RECEIVES}개입니다`;
export const RECEIVE_TIMED_OUT = '파일 수신 시간이 초과되었습니다 (30초 동안 데이터 없음)';
export const FILE_REFUSED = '상대방이 파일 수신을 거부했습니다';
/** A sender that sent more than one chunk before the user's answer (the desktop app says the same). */
export const SENT_BEFORE_ANSWER = '상대방이 수락을 기다리지 않고 파일을 보냈습니다';

interface Incoming {
  name: string;
  size: number;
  sha256: string | null;
  /** Binary frames of this many bytes (per-transfer channel), or 0 for "file-chunk" texts. */
  chunkBytes: number;
  slots: (string | undefined)[];
  frames: Uint8Array[];
  total: number;
  received: number;
  /** File bytes received so far. */
  bytes: number;
  /** The user said yes: until then one chunk at most is held. */
  accepted: boolean;
  idle: ReturnType<typeof setTimeout> | null;
}

export type ReceiveStep =
  | { kind: 'progress'; transferId: string; name: string; progress: number; bytes: number; size: number }
  | {
      kind: 'done';
      transferId: string;
      name: string;
      size: number;
      bytes: Uint8Array;
      sha256: string;
      /** The file as Base64 when it came as "file-chunk" texts (nothing to encode again). */
      base64?: string;
    }
  | { kind: 'damaged'; transferId: string; name: string; error: string };

/**
 * Reassembles incoming transfers; a transfer completes when every slot is filled exactly once
 * ("file-chunk" texts, in any order) or when its announced size has arrived in binary frames (in
 * order, on its own channel). Transfers over the size limit or beyond the number received at once
 * are refused at their start; one that stays idle once accepted is dropped and reported through
 * `onIdle`. Before `accept` one chunk is held; a second one refuses the transfer (its sender did
 * not wait for the answer).
 */
export class FileReceiver {
  private readonly transfers = new Map<string, Incoming>();

  constructor(private readonly onIdle: (step: ReceiveStep) => void = () => {}) {}

  get pending(): number {
    return this.transfers.size;
  }

  /**
   * A "file-start": creates the transfer state; an empty file completes at once. With `chunkBytes`
   * the chunks follow as binary frames of that size (the last one shorter), else as texts.
   * The state exists when this returns to its caller's first await.
   */
  async start(msg: Record<string, unknown>): Promise<ReceiveStep | null> {
    const transferId = String(msg.transferId ?? '');
    const total = Number(msg.totalChunks);
    if (!transferId || !Number.isInteger(total) || total < 0 || this.transfers.has(transferId)) return null;
    const name = safeFileName(String(msg.fileName ?? 'file'));
    const size = Number(msg.size) || 0;
    const refuse = (error: string): ReceiveStep => ({ kind: 'damaged', transferId, name, error });
    if (size < 0 || size > MAX_FILE_BYTES) return refuse(FILE_TOO_LARGE);
    if (!Number.isInteger(size)) return refuse(FILE_DAMAGED);
    const chunkBytes = msg.chunkBytes === undefined ? 0 : Number(msg.chunkBytes);
    if (chunkBytes !== 0) {
      if (!Number.isInteger(chunkBytes) || chunkBytes < MIN_BINARY_CHUNK || chunkBytes > MAX_BINARY_CHUNK)
        return refuse(FILE_DAMAGED);
      if (total !== Math.ceil(size / chunkBytes)) return refuse(FILE_DAMAGED);
    } else if (total > Math.ceil((Math.ceil(size / 3) * 4) / CHUNK_CHARS)) {
      // The chunk count follows from the size; a larger one would only reserve memory.
      return refuse(FILE_DAMAGED);
    }
    if (this.transfers.size >= MAX_CONCURRENT_RECEIVES) return refuse(TOO_MANY_TRANSFERS);
    this.transfers.set(transferId, {
      name,
      size,
      sha256: typeof msg.sha256 === 'string' ? msg.sha256.toLowerCase() : null,
      chunkBytes,
      slots: chunkBytes ? [] : new Array(total),
      frames: [],
      total,
      received: 0,
      bytes: 0,
      accepted: false,
      idle: null,
    });
    if (total === 0) return this.finish(transferId);
    return null;
  }

  /** The user took the transfer: the rest of its chunks may come, each within the idle time. */
  accept(transferId: string): void {
    const t = this.transfers.get(transferId);
    if (!t || t.accepted) return;
    t.accepted = true;
    this.touch(transferId);
  }

  /** A second chunk before the answer ends the transfer; the refusal, or null to go on. */
  private tooEarly(transferId: string, t: Incoming): ReceiveStep | null {
    if (t.accepted || t.received === 0) return null;
    this.drop(transferId);
    return { kind: 'damaged', transferId, name: t.name, error: SENT_BEFORE_ANSWER };
  }

  /** Restarts the idle timer of a transfer. */
  private touch(transferId: string): void {
    const t = this.transfers.get(transferId);
    if (!t) return;
    if (t.idle) clearTimeout(t.idle);
    t.idle = setTimeout(() => {
      if (this.transfers.get(transferId) !== t) return;
      this.transfers.delete(transferId);
      this.onIdle({ kind: 'damaged', transferId, name: t.name, error: RECEIVE_TIMED_OUT });
    }, RECEIVE_IDLE_MS);
  }

  private progress(transferId: string, t: Incoming): ReceiveStep {
    return {
      kind: 'progress',
      transferId,
      name: t.name,
      progress: Math.round((t.received / t.total) * 100),
      bytes: t.bytes,
      size: t.size,
    };
  }

  /** A "file-chunk": progress, or the verified result when it was the last one. */
  async chunk(msg: Record<string, unknown>): Promise<ReceiveStep | null> {
    const transferId = String(msg.transferId ?? '');
    const t = this.transfers.get(transferId);
    const index = Number(msg.index);
    if (!t || !Number.isInteger(index) || index < 0 || index >= t.total || typeof msg.chunk !== 'string') return null;
    if (t.chunkBytes !== 0 || msg.chunk.length > CHUNK_CHARS) {
      this.drop(transferId);
      return { kind: 'damaged', transferId, name: t.name, error: FILE_DAMAGED };
    }
    const early = t.slots[index] === undefined ? this.tooEarly(transferId, t) : null;
    if (early) return early;
    if (t.accepted) this.touch(transferId);
    if (t.slots[index] === undefined) {
      t.received++;
      t.bytes = Math.min(t.size, t.bytes + Math.floor((msg.chunk.length * 3) / 4));
    }
    t.slots[index] = msg.chunk;
    if (t.received < t.total) return this.progress(transferId, t);
    return this.finish(transferId);
  }

  /**
   * The next binary frame of a transfer announced with `chunkBytes`: kept at once (frames arrive
   * in order and are taken in that order); progress, or the verified result after the last one.
   * A frame of another size than announced, or one past the announced size, ends the transfer.
   */
  frame(transferId: string, data: ArrayBuffer | Uint8Array): Promise<ReceiveStep> | ReceiveStep | null {
    const t = this.transfers.get(transferId);
    if (!t) return null;
    const early = this.tooEarly(transferId, t);
    if (early) return early;
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    const last = t.received === t.total - 1;
    const expected = last ? t.size - t.bytes : t.chunkBytes;
    if (t.chunkBytes === 0 || bytes.length !== expected) {
      this.drop(transferId);
      return { kind: 'damaged', transferId, name: t.name, error: FILE_DAMAGED };
    }
    if (t.accepted) this.touch(transferId);
    t.frames.push(bytes);
    t.received++;
    t.bytes += bytes.length;
    if (!last) return this.progress(transferId, t);
    return this.finish(transferId);
  }

  private drop(transferId: string): void {
    const t = this.transfers.get(transferId);
    if (t?.idle) clearTimeout(t.idle);
    this.transfers.delete(transferId);
  }

  private async finish(transferId: string): Promise<ReceiveStep> {
    const t = this.transfers.get(transferId)!;
    this.drop(transferId);
    const damaged: ReceiveStep = { kind: 'damaged', transferId, name: t.name, error: FILE_DAMAGED };
    let bytes: Uint8Array;
    let base64: string | undefined;
    if (t.chunkBytes) {
      bytes = joinFrames(t.frames, t.bytes);
    } else {
      base64 = t.slots.join('');
      try {
        bytes = base64ToBytes(base64);
      } catch {
        return damaged;
      }
    }
    if (bytes.length !== t.size) return damaged;
    const sha256 = await sha256Hex(bytes);
    if (t.sha256 !== null && sha256 !== t.sha256) return damaged;
    return { kind: 'done', transferId, name: t.name, size: t.size, bytes, sha256, base64 };
  }

  /** Ends a transfer without a result (the user refused it). */
  cancel(transferId: string): void {
    this.drop(transferId);
  }

  clear(): void {
    for (const id of [...this.transfers.keys()]) this.drop(id);
  }
}

function joinFrames(frames: Uint8Array[], length: number): Uint8Array {
  if (frames.length === 1) return frames[0];
  const out = new Uint8Array(length);
  let at = 0;
  for (const f of frames) {
    out.set(f, at);
    at += f.length;
  }
  return out;
}
