// The control channel of the current connection ("input", or the viewer's own "viewer-input"):
// its open and close, a keepalive every 5 s, sending, and every received message decoded.
import { closeChannels } from './links';
import { decodeControl, encodeControl, type ControlMessage, type Decoded } from './controlProtocol';

const KEEPALIVE_MS = 5000;

export interface ControlHooks {
  /** The channel opened; `host` when this side made it as the host. */
  onOpen(host: boolean): void;
  onClose(): void;
  /** A received message, already decoded (null: not a message of the protocol). */
  onMessage(decoded: NonNullable<Decoded>): void;
}

export class ControlChannel {
  private ch: RTCDataChannel | null = null;
  private keepalive: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly hooks: ControlHooks) {}

  get channel(): RTCDataChannel | null {
    return this.ch;
  }

  get isOpen(): boolean {
    return this.ch?.readyState === 'open';
  }

  /** 'none' without a channel. */
  get state(): string {
    return this.ch ? this.ch.readyState : 'none';
  }

  /** Takes `ch` as the control channel; `host` when this side made it as the host. */
  attach(ch: RTCDataChannel, host: boolean): void {
    this.ch = ch;
    ch.binaryType = 'arraybuffer';
    let opened = false;
    const onOpen = () => {
      if (opened || this.ch !== ch) return;
      opened = true;
      this.startKeepalive();
      this.hooks.onOpen(host);
    };
    ch.onopen = onOpen;
    ch.onclose = () => {
      if (this.ch !== ch) return;
      this.stopKeepalive();
      this.hooks.onClose();
    };
    ch.onmessage = (e) => {
      const decoded = decodeControl(e.data);
      if (decoded) this.hooks.onMessage(decoded);
    };
    if (ch.readyState === 'open') queueMicrotask(onOpen);
  }

  /** Sends when the channel is open; a message that cannot go is dropped. */
  send(msg: ControlMessage): void {
    this.sendRaw(encodeControl(msg));
  }

  /** Sends bytes or text as they are, when the channel is open. True when it went. */
  sendRaw(data: string | ArrayBuffer): boolean {
    const ch = this.ch;
    if (ch?.readyState !== 'open') return false;
    try {
      ch.send(data as string);
      return true;
    } catch {
      return false;
    }
  }

  close(): void {
    this.stopKeepalive();
    const ch = this.ch;
    this.ch = null;
    closeChannels(ch);
  }

  private startKeepalive(): void {
    this.stopKeepalive();
    this.keepalive = setInterval(() => this.send({ type: 'ping' }), KEEPALIVE_MS);
  }

  private stopKeepalive(): void {
    if (this.keepalive) clearInterval(this.keepalive);
    this.keepalive = null;
  }
}
