// The compact input path: the viewer's input on its way to the host, and a web host's side of
// it. Keys and buttons go on the reliable key channel when the host opened one (and the control
// channel is open), pointer moves and the wheel in the compact binary form on the lossy control
// channel, anything else as JSON text there; with no control channel, through the signaling
// server. A web host hands what arrives to the input sink.
import { inputSink } from '../lib/platform';
import type { InputEvent } from './compactInput';
import { writeCompact } from './compactInput';
import { decodeControl, RELIABLE_INPUT, type Decoded } from './controlProtocol';
import type { ControlChannel } from './controlChannel';
import { closeChannels } from './links';
import { sessionOf, type RtcContext } from './sessionStore';

export class InputPath {
  private keys: RTCDataChannel | null = null;

  /** `onKeyMessage` takes what arrives on the key channel: a viewer of an earlier version may use it for everything. */
  constructor(
    private readonly ctx: RtcContext,
    private readonly control: ControlChannel,
    private readonly onKeyMessage: (decoded: NonNullable<Decoded>) => void,
  ) {}

  /** The key and button channel, either side's. A host reads it as it reads the control channel. */
  attachKeys(ch: RTCDataChannel): void {
    this.keys = ch;
    ch.binaryType = 'arraybuffer';
    ch.onmessage = (e) => {
      if (sessionOf(this.ctx).role !== 'host' || this.keys !== ch) return;
      const decoded = decodeControl(e.data);
      if (decoded) this.onKeyMessage(decoded);
    };
  }

  /** Viewer: one input event to the host, by the fastest path that keeps it. */
  send(event: InputEvent): void {
    const keys = this.keys;
    // Keys follow the control channel: without it everything goes through the server.
    if (keys?.readyState === 'open' && this.control.isOpen && RELIABLE_INPUT.has(String(event.eventType))) {
      try {
        keys.send(JSON.stringify(event));
        return;
      } catch {
        /* falls back to the input channel */
      }
    }
    if (this.control.isOpen) {
      const compact = writeCompact(event);
      // Input is best effort: what cannot go as it is falls back to JSON text, or is dropped.
      if (!compact || !this.control.sendRaw(compact)) this.control.sendRaw(JSON.stringify(event));
      return;
    }
    const peer = sessionOf(this.ctx).peerId;
    if (peer) this.ctx.deps.signaling.send({ ...event, type: 'input_event', targetId: peer });
  }

  /** Host: an input event from the viewer goes to the input sink. */
  receive(event: InputEvent): void {
    if (sessionOf(this.ctx).role === 'host') inputSink.send(event);
  }

  /** A web-path host lets go of whatever the viewer holds down (its control right went). */
  releaseHeld(): void {
    inputSink.release();
  }

  /** The connection closes; a web-path host lets go of whatever the viewer held down (a key-up that never came). */
  close(webHost: boolean): void {
    if (webHost) inputSink.release();
    closeChannels(this.keys);
    this.keys = null;
  }
}
