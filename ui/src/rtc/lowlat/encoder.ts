// Host side of the low-latency path: reads the captured track frame by frame and encodes H.264
// (Annex B) with WebCodecs; each chunk goes to the callback.
import { supportsWebCodecs } from '../../lib/runtime';
import { codecForSize } from './support';
import { MAX_BITRATE, MIN_BITRATE } from './bitrate';

export interface EncoderSettings {
  width: number;
  height: number;
  frameRate: number;
  bitrate: number;
  codec?: string;
  hardwareAcceleration?: 'prefer-hardware' | 'no-preference';
}

export type ChunkCallback = (
  kind: 'key' | 'delta',
  data: Uint8Array,
  timestamp: number,
  duration: number | null,
) => void;

export class LowLatencyEncoder {
  running = false;
  frameCount = 0;
  readonly keyframeIntervalFrames: number;
  currentBitrate: number;
  private encoder: VideoEncoder | null = null;
  private reader: ReadableStreamDefaultReader<VideoFrame> | null = null;

  constructor(
    private readonly stream: MediaStream,
    private readonly onChunk: ChunkCallback,
    private readonly settings: EncoderSettings,
  ) {
    this.keyframeIntervalFrames = Math.max(1, Math.round(settings.frameRate * 2));
    this.currentBitrate = settings.bitrate;
  }

  get acceleration(): EncoderSettings['hardwareAcceleration'] {
    return this.settings.hardwareAcceleration;
  }

  get bitrate(): number {
    return this.currentBitrate;
  }

  private config(): VideoEncoderConfig {
    return {
      codec: this.settings.codec ?? codecForSize(this.settings.width, this.settings.height),
      width: this.settings.width,
      height: this.settings.height,
      framerate: this.settings.frameRate,
      bitrate: this.currentBitrate,
      latencyMode: 'realtime',
      hardwareAcceleration: this.settings.hardwareAcceleration ?? 'prefer-hardware',
      avc: { format: 'annexb' },
    } as VideoEncoderConfig;
  }

  async start(): Promise<void> {
    if (this.running) return;
    if (!supportsWebCodecs()) throw new Error('WebCodecs not supported');
    const track = this.stream.getVideoTracks()[0];
    if (!track) throw new Error('no video track');
    const Processor = (globalThis as any).MediaStreamTrackProcessor;
    const processor = new Processor({ track });
    this.reader = processor.readable.getReader() as ReadableStreamDefaultReader<VideoFrame>;
    this.encoder = new VideoEncoder({
      output: (chunk) => {
        const data = new Uint8Array(chunk.byteLength);
        chunk.copyTo(data);
        this.onChunk(chunk.type, data, chunk.timestamp, chunk.duration ?? null);
      },
      error: (e) => console.error('[lowlat] encoder error:', e),
    });
    this.encoder.configure(this.config());
    this.running = true;
    this.pump().catch((e) => console.error('[lowlat] pump:', e));
  }

  private async pump(): Promise<void> {
    while (this.running && this.reader && this.encoder) {
      const { value: frame, done } = await this.reader.read();
      if (done) break;
      if (!frame) continue;
      const enc = this.encoder;
      if (!enc || !this.running || enc.encodeQueueSize > 2) {
        frame.close();
        continue;
      }
      try {
        enc.encode(frame, { keyFrame: this.frameCount % this.keyframeIntervalFrames === 0 });
        this.frameCount++;
      } finally {
        frame.close();
      }
    }
  }

  forceKeyframe(): void {
    this.frameCount = 0;
  }

  updateBitrate(target: number): void {
    if (!this.running) return;
    const next = Math.min(MAX_BITRATE, Math.max(MIN_BITRATE, Math.round(target)));
    if (Math.abs(next - this.currentBitrate) < this.currentBitrate * 0.1) return;
    this.currentBitrate = next;
    try {
      this.encoder?.configure(this.config());
    } catch (e) {
      console.error('[lowlat] reconfigure failed:', e);
    }
    this.frameCount = 0;
    console.info(`[lowlat] bitrate → ${(next / 1_000_000).toFixed(1)} Mbps`);
  }

  stop(): void {
    this.running = false;
    try {
      void this.reader?.cancel();
    } catch {
      /* ignored */
    }
    try {
      this.encoder?.close();
    } catch {
      /* ignored */
    }
    this.reader = null;
    this.encoder = null;
  }
}
