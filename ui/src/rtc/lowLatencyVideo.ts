// The low-latency video path beside RTP video: a web host encodes its capture with WebCodecs and
// sends each frame on the "lowlat-video" channel; the viewer decodes and draws them on a canvas,
// asking for a key frame on the control channel when it needs one.
import type { Quality } from '../stores/types';
import type { ControlChannel } from './controlChannel';
import { LOWLAT_CHANNEL } from './controlProtocol';
import { closeChannels } from './links';
import { AutoBitrateController } from './lowlat/bitrate';
import { LowLatencyDecoder, probeDecoderHardware } from './lowlat/decoder';
import { LowLatencyEncoder, type EncoderSettings } from './lowlat/encoder';
import { readFrame, writeFrame } from './lowlat/framing';
import { LOWLAT_CODEC, type Acceleration } from './lowlat/support';
import { QUALITY_LEVELS } from './sender';
import type { RtcContext } from './sessionStore';
import type { RtcStats } from './types';

const LOWLAT_BUFFER_LIMIT = 4_194_304;

export class LowLatencyVideo {
  private channel: RTCDataChannel | null = null;
  private encoder: LowLatencyEncoder | null = null;
  private decoder: LowLatencyDecoder | null = null;
  private autoBitrate: AutoBitrateController | null = null;
  private canvas: HTMLCanvasElement | null = null;

  constructor(
    private readonly ctx: RtcContext,
    private readonly control: ControlChannel,
  ) {}

  // --- host -----------------------------------------------------------------------------------

  /** Opens the channel on `pc` and encodes `stream` onto it once it is open. */
  setupHost(pc: RTCPeerConnection, stream: MediaStream, acceleration: Acceleration): void {
    try {
      const s = stream.getVideoTracks()[0]?.getSettings() ?? {};
      const width = s.width || 1920;
      const height = s.height || 1080;
      const fps = s.frameRate || 60;
      const ch = pc.createDataChannel(LOWLAT_CHANNEL, { ordered: true, maxRetransmits: 1 });
      ch.binaryType = 'arraybuffer';
      this.channel = ch;
      this.ctx.publish({ lowLatencyActive: true });
      const enc = this.makeEncoder(stream, ch, {
        width,
        height,
        frameRate: fps,
        bitrate: 12_000_000,
        hardwareAcceleration: acceleration,
      });
      this.encoder = enc;
      this.autoBitrate = new AutoBitrateController(enc);
      ch.onopen = async () => {
        if (this.channel !== ch || this.encoder !== enc) return;
        try {
          await enc.start();
        } catch (e) {
          console.error('[lowlat] encoder start:', e);
        }
        console.info(`[lowlat] host encoder started ${width}x${height}@${fps}`);
        this.ctx.publish({ lowLatRendering: true });
      };
    } catch (e) {
      console.warn('[lowlat] setup failed, falling back to RTP video:', e);
    }
  }

  private makeEncoder(stream: MediaStream, ch: RTCDataChannel, settings: EncoderSettings): LowLatencyEncoder {
    return new LowLatencyEncoder(
      stream,
      (kind, data, timestamp) => {
        if (ch.readyState !== 'open' || ch.bufferedAmount > LOWLAT_BUFFER_LIMIT) return;
        try {
          ch.send(writeFrame(kind === 'key', timestamp, data));
        } catch {
          /* ignored: the next key frame restarts the viewer */
        }
      },
      settings,
    );
  }

  forceKeyframe(): void {
    this.encoder?.forceKeyframe();
  }

  /** A quality level for the encoder: "auto" follows the connection, within `cap` (bits/s, 0: none). */
  applyQuality(level: Quality, cap: number): void {
    const enc = this.encoder;
    if (!enc) return;
    if (level === 'auto') {
      if (!this.autoBitrate) this.autoBitrate = new AutoBitrateController(enc);
      if (cap > 0) enc.updateBitrate(cap);
    } else {
      this.autoBitrate = null;
      const b = QUALITY_LEVELS[level].maxBitrate;
      enc.updateBitrate(cap > 0 ? Math.min(b, cap) : b);
    }
  }

  /** Each statistics poll steers the automatic bitrate. */
  onStats(stats: RtcStats): void {
    if (this.encoder && this.autoBitrate) this.autoBitrate.tick(stats.latencyMs, this.channel?.bufferedAmount ?? 0);
  }

  // --- viewer ---------------------------------------------------------------------------------

  bindCanvas(el: HTMLCanvasElement | null): void {
    this.canvas = el;
    if (el && this.decoder) this.decoder.attachCanvas(el);
  }

  private ensureDecoder(): LowLatencyDecoder | null {
    if (!this.decoder && this.canvas) {
      const d = new LowLatencyDecoder(this.canvas);
      d.setOnNeedKeyframe(() => this.control.send({ type: 'needKeyframe' }));
      d.setOnFirstFrame(() => this.ctx.publish({ lowLatRendering: true }));
      this.decoder = d;
    }
    return this.decoder;
  }

  /** The host's video channel: frames are decoded onto the bound canvas. */
  setupViewer(ch: RTCDataChannel): void {
    ch.binaryType = 'arraybuffer';
    this.channel = ch;
    this.ctx.publish({ lowLatencyActive: true });
    const probe = typeof VideoDecoder === 'function' ? probeDecoderHardware() : Promise.resolve();
    const started = (): LowLatencyDecoder | null => {
      const d = this.ensureDecoder();
      try {
        d?.start(LOWLAT_CODEC);
      } catch (e) {
        console.error('[lowlat] decoder start:', e);
        return null;
      }
      return d;
    };
    ch.onopen = async () => {
      await probe;
      if (this.channel !== ch) return;
      started();
      console.info('[lowlat] viewer video channel open');
    };
    // Chunks that arrive before the hardware probe has answered wait for it, in order: a decoder
    // made earlier would ask for hardware the page may not have, fail, and take the first key
    // frame down with it.
    let probed = false;
    void probe.then(() => (probed = true));
    const decode = (f: NonNullable<ReturnType<typeof readFrame>>) => {
      if (this.channel !== ch) return;
      const d = started();
      if (d) d.decode(f.key, f.timestamp, f.data);
    };
    ch.onmessage = (e) => {
      if (this.channel !== ch || !(e.data instanceof ArrayBuffer)) return;
      const f = readFrame(e.data);
      if (!f) return;
      if (probed) decode(f);
      else void probe.then(() => decode(f));
    };
    ch.onclose = () => {
      if (this.channel !== ch) return;
      this.decoder?.stop();
      this.decoder = null;
      this.ctx.publish({ lowLatRendering: false });
    };
  }

  /** The connection closes: encoder, decoder and channel go. */
  close(): void {
    this.encoder?.stop();
    this.decoder?.stop();
    this.encoder = null;
    this.decoder = null;
    this.autoBitrate = null;
    closeChannels(this.channel);
    this.channel = null;
    this.ctx.publish({ lowLatencyActive: false, lowLatRendering: false });
  }
}
