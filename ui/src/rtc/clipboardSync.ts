// Clipboard sync while a control channel is open: the local clipboard is read every 1.5 s and new
// text goes to the peer (a file on the clipboard, in the desktop app, is sent as a file); the
// peer's text replaces ours and is not sent back. Nothing is read while the `clipboardSync`
// setting is off, so nothing can leave the machine.
import { clipboardBridge } from '../lib/platform';
import { isShell } from '../lib/runtime';
import type { MessageLink } from './links';
import type { RtcContext } from './sessionStore';

const CLIPBOARD_POLL_MS = 1500;
const CLIPBOARD_MAX_CHARS = 100_000;

export interface ClipboardHooks {
  /** Where text goes now: the link shared by all transfers, else the control channel; null when none is open. */
  link(): MessageLink | null;
  /** The session's clipboard right (the host's grant): false, and nothing is read or sent. */
  allowed(): boolean;
  /** Sends a file found on the clipboard (Base64); resolves when the peer confirmed it. */
  sendFile(name: string, base64: string, size: number): Promise<unknown>;
}

export class ClipboardSync {
  private timer: ReturnType<typeof setInterval> | null = null;
  private lastText = '';
  // Bumped when a received text starts and ends being written locally: a read that overlaps it
  // may return the text from before, which must be neither sent back nor sent again.
  private remoteSeq = 0;
  private remoteWrites = 0;
  private lastFileName = '';
  private sendingFile = false;
  private busy = false;

  constructor(
    private readonly ctx: RtcContext,
    private readonly hooks: ClipboardHooks,
  ) {}

  private on(): boolean {
    return (this.ctx.deps.clipboardSync ? this.ctx.deps.clipboardSync() : true) && this.hooks.allowed();
  }

  start(): void {
    this.stop();
    this.timer = setInterval(() => void this.poll(), CLIPBOARD_POLL_MS);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  /** The session ended: a file still on its way no longer holds the next one back. */
  reset(): void {
    this.sendingFile = false;
  }

  /** A peer's clipboard text replaces ours (and is not sent back). */
  async applyRemote(text: string): Promise<void> {
    if (!this.on()) return;
    this.lastText = text;
    this.remoteSeq++;
    this.remoteWrites++;
    try {
      await clipboardBridge.setText(text);
    } finally {
      this.remoteWrites--;
      this.remoteSeq++;
    }
    this.ctx.emit('clipboard-text', { type: 'clipboard-text', text });
  }

  private async poll(): Promise<void> {
    if (!this.on() || this.busy) return;
    this.busy = true;
    try {
      const seq = this.remoteSeq;
      const text = this.remoteWrites > 0 ? '' : await clipboardBridge.getText();
      const link = this.hooks.link();
      if (
        text &&
        seq === this.remoteSeq &&
        text !== this.lastText &&
        text.length < CLIPBOARD_MAX_CHARS &&
        link &&
        this.on()
      ) {
        this.lastText = text;
        await link.send({ type: 'clipboard-text', text });
        this.ctx.emit('clipboard-sent', { text: text.slice(0, 30) });
      }
      if (isShell() && !this.sendingFile) await this.pollFile();
    } catch {
      /* ignored: try again next poll */
    } finally {
      this.busy = false;
    }
  }

  private async pollFile(): Promise<void> {
    const file = await clipboardBridge.getFiles({ skip: this.lastFileName });
    if (!file || file.name === this.lastFileName || !this.on()) return;
    this.lastFileName = file.name;
    this.sendingFile = true;
    this.hooks
      .sendFile(file.name, file.data, file.size)
      // Nobody awaits this send: its failure (a refusal, a limit) is told as an event.
      .catch((e) =>
        this.ctx.emit('file-failed', { name: file.name, error: e instanceof Error ? e.message : String(e) }),
      )
      .finally(() => {
        this.sendingFile = false;
      });
  }
}
