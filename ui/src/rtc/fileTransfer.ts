// File transfer pieces shared by both ends: Base64 chunking, the SHA-256 digest and the receiver's
// reassembly with its size and digest check.

/** Base64 characters per "file-chunk" message (48 000 file bytes). */
export const CHUNK_CHARS = 64_000;

export function bytesToBase64(bytes: Uint8Array): string {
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

export function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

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

/** "<n>B", "<x.x>KB", "<x.x>MB". */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes}B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)}KB`;
  return `${(bytes / 1_048_576).toFixed(1)}MB`;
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

interface Incoming {
  name: string;
  size: number;
  sha256: string | null;
  slots: (string | undefined)[];
  total: number;
  received: number;
  idle: ReturnType<typeof setTimeout> | null;
}

export type ReceiveStep =
  | { kind: 'progress'; transferId: string; name: string; progress: number }
  | { kind: 'done'; transferId: string; name: string; size: number; base64: string }
  | { kind: 'damaged'; transferId: string; name: string; error: string };

/**
 * Reassembles incoming transfers; a transfer completes when every slot is filled exactly once.
 * Transfers over the size limit or beyond the number received at once are refused at their start;
 * one that stays idle is dropped and reported through `onIdle`.
 */
export class FileReceiver {
  private readonly transfers = new Map<string, Incoming>();

  constructor(private readonly onIdle: (step: ReceiveStep) => void = () => {}) {}

  get pending(): number {
    return this.transfers.size;
  }

  /** A "file-start": creates the transfer state; an empty file completes at once. */
  async start(msg: Record<string, unknown>): Promise<ReceiveStep | null> {
    const transferId = String(msg.transferId ?? '');
    const total = Number(msg.totalChunks);
    if (!transferId || !Number.isInteger(total) || total < 0 || this.transfers.has(transferId)) return null;
    const name = String(msg.fileName ?? 'file');
    const size = Number(msg.size) || 0;
    const refuse = (error: string): ReceiveStep => ({ kind: 'damaged', transferId, name, error });
    if (size < 0 || size > MAX_FILE_BYTES) return refuse(FILE_TOO_LARGE);
    // The chunk count follows from the size; a larger one would only reserve memory.
    if (total > Math.ceil((Math.ceil(size / 3) * 4) / CHUNK_CHARS)) return refuse(FILE_DAMAGED);
    if (this.transfers.size >= MAX_CONCURRENT_RECEIVES) return refuse(TOO_MANY_TRANSFERS);
    this.transfers.set(transferId, {
      name,
      size,
      sha256: typeof msg.sha256 === 'string' ? msg.sha256.toLowerCase() : null,
      slots: new Array(total),
      total,
      received: 0,
      idle: null,
    });
    if (total === 0) return this.finish(transferId);
    this.touch(transferId);
    return null;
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

  /** A "file-chunk": progress, or the verified result when it was the last one. */
  async chunk(msg: Record<string, unknown>): Promise<ReceiveStep | null> {
    const transferId = String(msg.transferId ?? '');
    const t = this.transfers.get(transferId);
    const index = Number(msg.index);
    if (!t || !Number.isInteger(index) || index < 0 || index >= t.total || typeof msg.chunk !== 'string') return null;
    if (msg.chunk.length > CHUNK_CHARS) {
      this.drop(transferId);
      return { kind: 'damaged', transferId, name: t.name, error: FILE_DAMAGED };
    }
    this.touch(transferId);
    if (t.slots[index] === undefined) t.received++;
    t.slots[index] = msg.chunk;
    if (t.received < t.total) {
      return { kind: 'progress', transferId, name: t.name, progress: Math.round((t.received / t.total) * 100) };
    }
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
    const base64 = t.slots.join('');
    let bytes: Uint8Array;
    try {
      bytes = base64ToBytes(base64);
    } catch {
      return { kind: 'damaged', transferId, name: t.name, error: FILE_DAMAGED };
    }
    const digestOk = t.sha256 === null || (await sha256Hex(bytes)) === t.sha256;
    if (bytes.length !== t.size || !digestOk) return { kind: 'damaged', transferId, name: t.name, error: FILE_DAMAGED };
    return { kind: 'done', transferId, name: t.name, size: t.size, base64 };
  }

  /** Ends a transfer without a result (the user refused it). */
  cancel(transferId: string): void {
    this.drop(transferId);
  }

  clear(): void {
    for (const id of [...this.transfers.keys()]) this.drop(id);
  }
}
