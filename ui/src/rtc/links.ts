// Where clipboard and file messages of one peer go (a data channel, or the native host session),
// and the waits on a data channel's send queue.
import { encodeControl, type ControlMessage } from './controlProtocol';

// A file channel keeps this much queued, so the transport never waits for the page; the
// browser closes a channel whose queue passes 16 MiB.
export const FILE_PAUSE_ABOVE = 4_194_304;
export const FILE_RESUME_BELOW = 1_048_576;

export interface MessageLink {
  readonly open: boolean;
  /** Sends one message; resolves once more may be sent (the far side keeps pace). */
  send(msg: ControlMessage): Promise<void>;
}

/** A data channel as a link: waits while more than FILE_PAUSE_ABOVE bytes are queued on it. */
export function channelLink(ch: RTCDataChannel): MessageLink {
  return {
    get open() {
      return ch.readyState === 'open';
    },
    async send(msg) {
      ch.send(encodeControl(msg));
      if (ch.bufferedAmount > FILE_PAUSE_ABOVE) await drained(ch);
    },
  };
}

/** Resolves when the channel's queue fell to its low-water mark, or the channel closed. */
export function drained(ch: RTCDataChannel): Promise<void> {
  return new Promise<void>((resolve) => {
    const done = () => {
      ch.removeEventListener('bufferedamountlow', done);
      ch.removeEventListener('close', done);
      resolve();
    };
    ch.addEventListener('bufferedamountlow', done);
    ch.addEventListener('close', done);
  });
}

export function waitOpen(ch: RTCDataChannel): Promise<void> {
  if (ch.readyState === 'open') return Promise.resolve();
  return new Promise((resolve, reject) => {
    ch.addEventListener('open', () => resolve(), { once: true });
    ch.addEventListener('close', () => reject(new Error('DataChannel closed')), { once: true });
  });
}

/** Closes channels, whatever state they are in. */
export function closeChannels(...channels: (RTCDataChannel | null | undefined)[]): void {
  for (const ch of channels) {
    try {
      ch?.close();
    } catch {
      /* ignored */
    }
  }
}
