// Files between the peers. Outgoing: on the link shared by all transfers when there is one (a
// native host's "clipboard-files" channel, as binary frames when the host said it takes them, or
// on a host page the native session), else on a reliable channel of their own as binary frames;
// the first chunk, then the rest once the receiver's user accepted ("file-accept"); done when the
// receiver confirms the checked file. Incoming: the user is asked first (one chunk held until the
// answer), the file is checked (size, SHA-256) and kept, and the sender gets the answer.
import { clipboardBridge, notifier } from '../lib/platform';
import { isShell } from '../lib/runtime';
import { str } from '../signaling/protocol';
import {
  decodeControl,
  FILE_CHANNEL,
  type FileAcceptMessage,
  type FileAckMessage,
  type FileStartMessage,
  type PeerMessage,
  type ReceivedFileMessage,
} from './controlProtocol';
import {
  base64ToBytes,
  BINARY_CHUNK_BYTES,
  bytesToBase64,
  FileReceiver,
  FILE_DAMAGED,
  FILE_REFUSED,
  FILE_TOO_LARGE,
  formatFileSize,
  MAX_FILE_BYTES,
  MIN_BINARY_CHUNK,
  sha256Hex,
  TEXT_CHUNK_BYTES,
  textChunkAt,
  textChunkCount,
  type ReceiveStep,
} from './fileTransfer';
import { safeFileName } from './fileNames';
import {
  channelLink,
  closeChannels,
  drained,
  FILE_PAUSE_ABOVE,
  FILE_RESUME_BELOW,
  waitOpen,
  type MessageLink,
} from './links';
import { FILES_NOT_GRANTED, RIGHTS_MESSAGE, type SessionRights } from './sessionRights';
import { sessionOf, type RtcContext } from './sessionStore';
import type { FileDecision } from './types';

/** How long an incoming file waits for the user's answer before it counts as refused. */
const FILE_OFFER_MS = 60_000;
/** Shortest time between two "file-progress" events of one transfer. */
const FILE_PROGRESS_MS = 100;

/** A file on its way out, as announced. */
interface OutgoingFile {
  name: string;
  size: number;
  /** Computed while the transfer gets ready; sent in "file-start". */
  sha256: Promise<string>;
  transferId: string;
  total: number;
  /** Bytes per binary frame, or 0 for Base64 "file-chunk" messages. */
  chunkBytes: number;
}

interface Answer {
  ok: boolean;
  error?: string;
}

interface PendingAck {
  resolve: (r: Answer) => void;
  reject: (e: Error) => void;
  /** The receiver's user took the file: the rest of it may go. */
  accepted: () => void;
}

/** Resolves when the receiver accepted the transfer or answered it (its answer ends the sending). */
function acceptance(): { accepted: Promise<void>; accept: () => void } {
  let accept = () => {};
  const accepted = new Promise<void>((resolve) => (accept = resolve));
  return { accepted, accept };
}

export interface FileHooks {
  pc(): RTCPeerConnection | null;
  controlOpen(): boolean;
  /** The link shared by all transfers, when there is one. */
  sharedLink(): MessageLink | null;
  /** The current connection's number: a step of an older one does nothing. */
  epoch(): number;
  /** Clipboard text that came on the shared link. */
  onClipboardText(text: string): Promise<void>;
  /** Tells the native host session whether the user takes a file it receives. */
  decideNative(peerId: string | null, transferId: string, accept: boolean): void;
  /** Whether a received message that needs `right` is taken (a host counts what it drops). */
  accepts(right: 'clipboard' | 'files'): boolean;
  /** Whether this side may send files in this session. */
  maySendFiles(): boolean;
  /** The host's word on this viewer's rights, when it came on the shared link. */
  onRights(rights: SessionRights): void;
}

export class FileService {
  private readonly receiver = new FileReceiver((step) => this.onFileStep(step));
  /** Where each incoming transfer's answer goes. */
  private readonly fileReplies = new Map<string, MessageLink | null>();
  /** Our transfers on a shared link, waiting for their answer. */
  private readonly pendingAcks = new Map<string, PendingAck>();
  /** The user's answer to each incoming transfer, asked at its start. */
  private readonly fileConsents = new Map<string, Promise<boolean>>();
  private readonly offerAnswers = new Map<string, (d: FileDecision) => void>();
  /** "Always accept" for the peer of this session. */
  private acceptAlways = false;
  private readonly fileChannels = new Set<RTCDataChannel>();
  /** Progress events of incoming transfers, paced as the sender's. */
  private readonly receiveProgress = new Map<string, (bytes: number, last: boolean) => void>();
  /** A native host's clipboard and file channel, on the viewer. */
  private transfer: RTCDataChannel | null = null;
  /** Bytes per binary frame that channel takes ("file-options"), or 0: "file-chunk" texts only. */
  private transferChunkBytes = 0;
  /**
   * Files sent as binary frames on that channel, one after another: a frame carries no transfer
   * id, so the host takes the frames after a start as that file's.
   */
  private frameLane: Promise<void> = Promise.resolve();

  constructor(
    private readonly ctx: RtcContext,
    private readonly hooks: FileHooks,
  ) {}

  // --- the shared transfer channel (viewer of a native host) --------------------------------

  attachTransferChannel(ch: RTCDataChannel): void {
    this.transfer = ch;
    this.transferChunkBytes = 0;
    ch.bufferedAmountLowThreshold = FILE_RESUME_BELOW;
    const link = channelLink(ch);
    ch.onmessage = (e) => {
      if (this.transfer !== ch || typeof e.data !== 'string') return;
      const decoded = decodeControl(e.data);
      if (decoded?.kind !== 'message') return;
      if (decoded.msg.type === 'file-options') {
        this.transferChunkBytes = frameBytesFor(decoded.msg.maxChunkBytes);
        return;
      }
      this.onTransferMessage(decoded.msg, link).catch(() => {});
    };
    ch.onclose = () => {
      if (this.transfer === ch) this.failPendingAcks();
    };
  }

  /** The open transfer channel as a link, or null. */
  transferLink(): MessageLink | null {
    const ch = this.transfer;
    return ch && ch.readyState === 'open' ? channelLink(ch) : null;
  }

  /** A clipboard or file message on a shared link; answers about files go back on `link`. */
  async onTransferMessage(msg: PeerMessage, link: MessageLink): Promise<void> {
    switch (msg.type) {
      case 'clipboard-text':
        if (this.hooks.accepts('clipboard')) await this.hooks.onClipboardText(msg.text);
        return;
      case 'file-start':
      case 'file-chunk':
        if (this.hooks.accepts('files')) await this.onFileMessage(msg, link);
        else this.refuseUngranted(msg.transferId, msg.type === 'file-start', link);
        return;
      case 'file-accept':
        this.pendingAcks.get(msg.transferId)?.accepted();
        return;
      case 'file-ack':
        this.pendingAcks.get(msg.transferId)?.resolve({ ok: msg.ok, error: msg.error });
        return;
      case RIGHTS_MESSAGE:
        this.hooks.onRights(msg.rights);
        return;
      default:
    }
  }

  private failPendingAcks(): void {
    for (const p of [...this.pendingAcks.values()]) p.reject(new Error('DataChannel closed'));
    this.pendingAcks.clear();
  }

  // --- sending --------------------------------------------------------------------------------

  /** Sends one file (Base64 text); resolves with its transfer id when the receiver confirmed it. */
  async sendFile(name: string, base64: string): Promise<string> {
    return this.sendBytes(name, base64ToBytes(base64));
  }

  async sendFileFromClipboard(): Promise<string | null> {
    const file = await clipboardBridge.getFiles({ throwErrors: true });
    if (!file) return null;
    await this.sendFile(file.name, file.data);
    return file.name;
  }

  async sendFileFromPicker(file: File): Promise<string> {
    await this.sendBytes(file.name, new Uint8Array(await file.arrayBuffer()));
    return file.name;
  }

  /**
   * Sends one file on a link shared by all transfers when there is one, else on its own reliable,
   * ordered channel as binary frames; resolves when the receiver confirmed it.
   */
  private async sendBytes(name: string, bytes: Uint8Array): Promise<string> {
    if (!this.hooks.maySendFiles()) throw new Error(FILES_NOT_GRANTED);
    const shared = this.hooks.sharedLink();
    const framed = this.transfer?.readyState === 'open' && this.transferChunkBytes ? this.transfer : null;
    if (shared) return this.sendFileOver(shared, name, bytes, framed);
    const pc = this.hooks.pc();
    if (!pc || !this.hooks.controlOpen()) throw new Error('DataChannel not open');
    const file = this.announceFile(name, bytes, BINARY_CHUNK_BYTES);
    const { transferId } = file;
    const ch = pc.createDataChannel(FILE_CHANNEL, { ordered: true });
    this.fileChannels.add(ch);
    try {
      await waitOpen(ch);
      let answered = false;
      const { accepted, accept } = acceptance();
      const ack = new Promise<Answer>((resolve, reject) => {
        ch.onmessage = (e) => {
          const d = decodeControl(e.data);
          if (d?.kind !== 'message' || !('transferId' in d.msg) || d.msg.transferId !== transferId) return;
          if (d.msg.type === 'file-accept') accept();
          if (d.msg.type === 'file-ack') {
            answered = true;
            accept();
            resolve({ ok: d.msg.ok, error: d.msg.error });
          }
        };
        ch.addEventListener(
          'close',
          () => {
            accept();
            reject(new Error('DataChannel closed'));
          },
          { once: true },
        );
      });
      ack.catch(() => {});
      await channelLink(ch).send(await this.fileStart(file));
      await this.sendFrames(ch, file, bytes, () => answered, accepted);
      const result = await ack;
      if (!result.ok) throw new Error(result.error || FILE_DAMAGED);
    } finally {
      this.fileChannels.delete(ch);
      closeChannels(ch);
    }
    return this.fileSent(file);
  }

  /**
   * Checks a file to send and says that it goes out; its digest is computed meanwhile (the
   * channel opens in the same time).
   */
  private announceFile(name: string, bytes: Uint8Array, chunkBytes: number): OutgoingFile {
    if (bytes.length > MAX_FILE_BYTES) throw new Error(FILE_TOO_LARGE);
    const sha256 = sha256Hex(bytes);
    sha256.catch(() => {});
    const total = chunkBytes ? Math.ceil(bytes.length / chunkBytes) : textChunkCount(bytes.length);
    const file = { name, size: bytes.length, sha256, transferId: crypto.randomUUID(), total, chunkBytes };
    this.ctx.emit('file-sending', { name, size: file.size, transferId: file.transferId, totalChunks: total });
    void notifier.send('파일 전송 시작', `${name} (${formatFileSize(file.size)})`);
    return file;
  }

  private async fileStart(file: OutgoingFile): Promise<FileStartMessage> {
    const { name, size, transferId, total, chunkBytes } = file;
    const start: FileStartMessage = {
      type: 'file-start',
      transferId,
      fileName: name,
      size,
      totalChunks: total,
      sha256: await file.sha256,
    };
    if (chunkBytes) start.chunkBytes = chunkBytes;
    return start;
  }

  /**
   * The chunks of a file as binary frames on its own channel, kept flowing by the buffered-amount
   * events: above FILE_PAUSE_ABOVE queued bytes the loop waits for "bufferedamountlow". After the
   * first frame it waits for the receiver's acceptance. An early answer is a refusal (limit,
   * timeout): the rest is not sent.
   */
  private async sendFrames(
    ch: RTCDataChannel,
    file: OutgoingFile,
    bytes: Uint8Array,
    answered: () => boolean,
    accepted: Promise<void>,
  ): Promise<void> {
    ch.bufferedAmountLowThreshold = FILE_RESUME_BELOW;
    const progress = this.progressReporter(file.transferId, file.name, file.size);
    for (let at = 0; at < bytes.length && !answered(); at += file.chunkBytes) {
      if (at === file.chunkBytes) {
        await accepted;
        if (answered()) return;
        if (ch.readyState !== 'open') throw new Error('DataChannel closed');
      }
      if (ch.bufferedAmount > FILE_PAUSE_ABOVE) await drained(ch);
      if (ch.readyState !== 'open') throw new Error('DataChannel closed');
      const end = Math.min(bytes.length, at + file.chunkBytes);
      ch.send(bytes.subarray(at, end) as Uint8Array<ArrayBuffer>);
      progress(Math.max(0, end - ch.bufferedAmount), end === bytes.length);
    }
  }

  /**
   * The start and the Base64 chunks of a file, the second one once the receiver accepted; an early
   * answer is a refusal (limit, timeout): the rest is not sent.
   */
  private async sendFileMessages(
    link: MessageLink,
    file: OutgoingFile,
    bytes: Uint8Array,
    answered: () => boolean,
    accepted: Promise<void>,
  ): Promise<void> {
    const { name, size, transferId, total } = file;
    await link.send(await this.fileStart(file));
    const progress = this.progressReporter(transferId, name, size);
    for (let index = 0; index < total && !answered(); index++) {
      if (index === 1) {
        await accepted;
        if (answered()) return;
      }
      if (!link.open) throw new Error('DataChannel closed');
      await link.send({ type: 'file-chunk', transferId, index, chunk: textChunkAt(bytes, index), total });
      progress(Math.min(size, (index + 1) * TEXT_CHUNK_BYTES), index + 1 === total);
    }
  }

  /**
   * "file-progress" for one transfer, at most every FILE_PROGRESS_MS (and always the last): the
   * bar and its speed move smoothly without an event per chunk.
   */
  private progressReporter(transferId: string, name: string, size: number): (bytes: number, last: boolean) => void {
    let lastAt = -Infinity;
    return (bytes, last) => {
      const now = performance.now();
      if (!last && now - lastAt < FILE_PROGRESS_MS) return;
      lastAt = now;
      const progress = size > 0 ? Math.round((bytes / size) * 100) : 100;
      this.ctx.emit('file-progress', { transferId, name, progress, bytes, size });
    };
  }

  private fileSent(file: OutgoingFile): string {
    void notifier.send('전송 완료', file.name);
    this.ctx.emit('file-sent', { name: file.name, transferId: file.transferId });
    return file.transferId;
  }

  /**
   * Sends one file on a link shared by all transfers, as binary frames on `framed` (the link's
   * channel, when its host takes them) or as "file-chunk" texts; resolves when the receiver
   * confirmed it.
   */
  private async sendFileOver(
    link: MessageLink,
    name: string,
    bytes: Uint8Array,
    framed: RTCDataChannel | null,
  ): Promise<string> {
    const file = this.announceFile(name, bytes, framed ? this.transferChunkBytes : 0);
    const { transferId } = file;
    let answered = false;
    const { accepted, accept } = acceptance();
    const ack = new Promise<Answer>((resolve, reject) => {
      this.pendingAcks.set(transferId, { resolve, reject, accepted: accept });
    });
    const settle = () => {
      answered = true;
      accept();
    };
    ack.then(settle, settle);
    try {
      if (framed) {
        await this.inFrameLane(async () => {
          await link.send(await this.fileStart(file));
          await this.sendFrames(framed, file, bytes, () => answered, accepted);
        });
      } else {
        await this.sendFileMessages(link, file, bytes, () => answered, accepted);
      }
      const result = await ack;
      if (!result.ok) throw new Error(result.error || FILE_DAMAGED);
    } finally {
      this.pendingAcks.delete(transferId);
    }
    return this.fileSent(file);
  }

  /** Runs `send` once the binary files before it on the transfer channel have all their frames sent. */
  private inFrameLane(send: () => Promise<void>): Promise<void> {
    const turn = this.frameLane.then(send);
    this.frameLane = turn.catch(() => {});
    return turn;
  }

  // --- receiving ------------------------------------------------------------------------------

  /** A peer's per-transfer channel: its "file-start", then its binary frames (or "file-chunk" texts). */
  acceptFileChannel(ch: RTCDataChannel): void {
    this.fileChannels.add(ch);
    ch.binaryType = 'arraybuffer';
    const link = channelLink(ch);
    let transferId = '';
    ch.onmessage = (e) => {
      if (!this.hooks.accepts('files')) {
        // The session may not send files (or no longer may): nothing of it is kept.
        const start = typeof e.data === 'string' ? decodeControl(e.data) : null;
        const id = start?.kind === 'message' && start.msg.type === 'file-start' ? start.msg.transferId : transferId;
        this.refuseUngranted(id, id !== transferId, link);
        if (!transferId) transferId = id;
        return;
      }
      if (typeof e.data !== 'string') {
        // Taken at once, in arrival order; the last one finishes the transfer.
        if (transferId && e.data instanceof ArrayBuffer) void this.onFileFrame(transferId, e.data);
        return;
      }
      const decoded = decodeControl(e.data);
      if (decoded?.kind !== 'message') return;
      const msg = decoded.msg;
      if (msg.type !== 'file-start' && msg.type !== 'file-chunk') return;
      if (msg.type === 'file-start' && !transferId) transferId = msg.transferId;
      this.onFileMessage(msg, link).catch(() => {});
    };
    ch.onclose = () => this.fileChannels.delete(ch);
  }

  private async onFileFrame(transferId: string, data: ArrayBuffer): Promise<void> {
    const step = await this.receiver.frame(transferId, data);
    if (step) await this.onFileStep(step);
  }

  /** A file's start or chunk; the answer goes back on `reply` (none: the control channel, which takes none). */
  async onFileMessage(msg: ReceivedFileMessage, reply: MessageLink | null): Promise<void> {
    let step;
    if (msg.type === 'file-start') {
      const { transferId, body } = msg;
      if (this.fileReplies.has(transferId)) return;
      this.fileReplies.set(transferId, reply);
      const name = safeFileName(str(body.fileName, 'file'));
      const size = Number(body.size) || 0;
      this.ctx.emit('file-receiving', { name, size, transferId });
      step = await this.receiver.start(body);
      if (!step || step.kind === 'done') {
        const epoch = this.hooks.epoch();
        void this.askConsent(transferId, name, size).then((ok) => {
          // A transfer already answered (failed while asked about) needs no more.
          if (epoch !== this.hooks.epoch() || !this.fileReplies.has(transferId)) return;
          if (ok) {
            this.receiver.accept(transferId);
            const link = this.fileReplies.get(transferId);
            const yes: FileAcceptMessage = { type: 'file-accept', transferId };
            if (link?.open) link.send(yes).catch(() => {});
            return;
          }
          this.receiver.cancel(transferId);
          void this.onFileStep({ kind: 'damaged', transferId, name, error: FILE_REFUSED });
        });
      }
    } else {
      step = await this.receiver.chunk(msg.body);
    }
    if (step) await this.onFileStep(step);
  }

  /**
   * A file message of a session without the files right: a transfer under way is cancelled and
   * its question closed; the sender hears why, once (at the start, or when the right went).
   */
  refuseUngranted(transferId: string, start: boolean, reply: MessageLink | null): void {
    if (!transferId) return;
    const known = this.fileReplies.has(transferId);
    const to = known ? this.fileReplies.get(transferId) : start ? reply : null;
    if (known) {
      this.fileReplies.delete(transferId);
      this.receiver.cancel(transferId);
      this.receiveProgress.delete(transferId);
      this.offerAnswers.get(transferId)?.('refuse');
    }
    if (!to?.open) return;
    to.send({ type: 'file-ack', transferId, ok: false, error: FILES_NOT_GRANTED }).catch(() => {});
  }

  private progressOf(transferId: string, name: string, size: number): (bytes: number, last: boolean) => void {
    let report = this.receiveProgress.get(transferId);
    if (!report) {
      report = this.progressReporter(transferId, name, size);
      this.receiveProgress.set(transferId, report);
    }
    return report;
  }

  private async onFileStep(step: ReceiveStep): Promise<void> {
    const reply = this.fileReplies.get(step.transferId);
    const ack = (ok: boolean, error?: string) => {
      this.fileReplies.delete(step.transferId);
      const answer: FileAckMessage = { type: 'file-ack', transferId: step.transferId, ok, error };
      try {
        if (reply?.open) reply.send(answer).catch(() => {});
      } catch {
        /* ignored */
      }
    };
    if (step.kind === 'progress') {
      this.progressOf(step.transferId, step.name, step.size)(step.bytes, false);
      return;
    }
    this.receiveProgress.delete(step.transferId);
    if (step.kind === 'damaged') {
      // Still asked about: the question goes (its answer is no longer wanted).
      this.offerAnswers.get(step.transferId)?.('refuse');
      console.warn('[RTC] received file not kept:', step.name, step.error);
      this.ctx.emit('file-failed', { name: step.name, transferId: step.transferId, error: step.error });
      ack(false, step.error);
      return;
    }
    const accepted = await (this.fileConsents.get(step.transferId) ?? Promise.resolve(false));
    this.fileConsents.delete(step.transferId);
    if (!accepted) return; // answered when the user refused
    this.ctx.emit('file-progress', {
      transferId: step.transferId,
      name: step.name,
      progress: 100,
      bytes: step.size,
      size: step.size,
    });
    let kept: string;
    try {
      kept = await deliverFile(step);
    } catch (e) {
      const error = e instanceof Error ? e.message : String(e);
      console.warn('[RTC] received file not kept:', step.name, error);
      this.ctx.emit('file-failed', { name: step.name, transferId: step.transferId, error });
      ack(false, error);
      return;
    }
    this.ctx.emit('file-received', { name: kept, size: step.size, transferId: step.transferId });
    ack(true);
  }

  /**
   * Asks the user whether to take an incoming file (accept, refuse, or accept every file of this
   * session); resolves with the answer (false after no answer for a minute). The caller ends a
   * refused transfer and tells the sender.
   */
  private askConsent(transferId: string, name: string, size: number): Promise<boolean> {
    if (this.acceptAlways) {
      const yes = Promise.resolve(true);
      this.fileConsents.set(transferId, yes);
      return yes;
    }
    const decided = new Promise<boolean>((resolve) => {
      const timer = setTimeout(() => answer('refuse'), FILE_OFFER_MS);
      const answer = (d: FileDecision) => {
        clearTimeout(timer);
        if (!this.offerAnswers.delete(transferId)) return;
        if (d === 'always') this.acceptAlways = true;
        resolve(d !== 'refuse');
        this.ctx.emit('file-offer-closed', { transferId });
      };
      this.offerAnswers.set(transferId, answer);
    });
    this.fileConsents.set(transferId, decided);
    this.ctx.emit('file-offer', { transferId, name, size });
    return decided;
  }

  /** The user's answer to a "file-offer" event. */
  answerFileOffer(transferId: string, decision: FileDecision): void {
    this.offerAnswers.get(transferId)?.(decision);
  }

  /**
   * A file the viewer sends to a native host session, which the app receives, checks and keeps
   * itself: this page asks its user about the offer and shows progress and the outcome.
   */
  onNativeFileEvent(p: Record<string, unknown>): void {
    const transferId = str(p.transferId);
    if (!transferId) return;
    const name = safeFileName(str(p.name, 'file'));
    const size = Number(p.size) || 0;
    switch (p.kind) {
      case 'offer': {
        const peer = sessionOf(this.ctx).peerId;
        if (!this.hooks.accepts('files')) {
          this.hooks.decideNative(peer, transferId, false);
          return;
        }
        this.ctx.emit('file-receiving', { name, size, transferId });
        void this.askConsent(transferId, name, size).then((accept) => {
          this.fileConsents.delete(transferId);
          this.hooks.decideNative(peer, transferId, accept);
        });
        return;
      }
      case 'progress':
        this.progressOf(transferId, name, size)(Number(p.bytes) || 0, false);
        return;
      case 'done':
        this.receiveProgress.delete(transferId);
        this.ctx.emit('file-progress', { transferId, name, progress: 100, bytes: size, size });
        this.ctx.emit('file-received', { name, size, transferId });
        return;
      case 'failed':
        this.receiveProgress.delete(transferId);
        // Still asked about: the question goes (its answer is no longer wanted).
        this.offerAnswers.get(transferId)?.('refuse');
        this.fileConsents.delete(transferId);
        console.warn('[RTC] received file not kept:', name, p.error);
        this.ctx.emit('file-failed', { name, transferId, error: str(p.error, FILE_DAMAGED) });
        return;
      default:
    }
  }

  // --- ending ---------------------------------------------------------------------------------

  /** The connection closes: its file and transfer channels go. */
  closeChannels(): void {
    closeChannels(this.transfer, ...this.fileChannels);
    this.fileChannels.clear();
    this.transfer = null;
  }

  /** The session ends: what waits fails, open questions are refused, nothing carries over. */
  end(): void {
    this.failPendingAcks();
    this.receiver.clear();
    this.fileReplies.clear();
    this.receiveProgress.clear();
    for (const answer of [...this.offerAnswers.values()]) answer('refuse');
    this.offerAnswers.clear();
    this.fileConsents.clear();
    this.acceptAlways = false;
  }
}

/** The binary frame size to send to a host that takes up to `max` bytes a frame; 0 if none fits. */
export function frameBytesFor(max: number): number {
  const bytes = Math.min(BINARY_CHUNK_BYTES, max);
  return bytes >= MIN_BINARY_CHUNK ? bytes : 0;
}

/** Keeps a verified file: the desktop app's download folder, else a browser download. Answers the name kept. */
async function deliverFile(file: Extract<ReceiveStep, { kind: 'done' }>): Promise<string> {
  const { name, size, sha256 } = file;
  if (isShell()) {
    const base64 = file.base64 ?? bytesToBase64(file.bytes);
    return (await clipboardBridge.receiveFile(name, base64, { size, sha256 })).name;
  }
  // A Blob address: data addresses of several megabytes are refused as downloads.
  const blob = new Blob([file.bytes as unknown as BlobPart], { type: 'application/octet-stream' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
  return name;
}
