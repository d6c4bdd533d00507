// Viewer side of the low-latency path: decodes H.264 chunks with WebCodecs and draws each frame
// straight onto a canvas, asking the host for a key frame when it has none to start from.
import { codecFromAnnexB, LOWLAT_CODEC } from './support';

// Set once a hardware decoder was refused: later decoders of this page go to software at once.
let hardwareRefused = false;
let hardwareProbe: Promise<void> | null = null;

/** Asks the page ahead of the first chunk whether it has a hardware H.264 decoder. */
export function probeDecoderHardware(): Promise<void> {
  if (!hardwareProbe) {
    hardwareProbe = (async () => {
      try {
        const r = await VideoDecoder.isConfigSupported({
          codec: LOWLAT_CODEC,
          hardwareAcceleration: 'prefer-hardware',
        } as VideoDecoderConfig);
        if (!r.supported) hardwareRefused = true;
      } catch {
        hardwareRefused = true;
      }
    })();
  }
  return hardwareProbe;
}

const KEY_REQUEST_INTERVAL_MS = 1000;
const WAIT_BEFORE_REQUEST_MS = 250;

export class LowLatencyDecoder {
  firstKeyframeReceived = false;
  firstFrameDrawn = false;
  lastKeyRequest = 0;
  waitedSinceMs = 0;
  private decoder: VideoDecoder | null = null;
  private ctx: CanvasRenderingContext2D | null = null;
  private codec = LOWLAT_CODEC;
  private onNeedKeyframe: (() => void) | null = null;
  private onFirstFrame: (() => void) | null = null;

  constructor(
    private canvas: HTMLCanvasElement | null,
    private readonly now: () => number = () => performance.now(),
  ) {
    this.attachCanvas(canvas);
  }

  get rendering(): boolean {
    return this.firstFrameDrawn;
  }

  attachCanvas(canvas: HTMLCanvasElement | null): void {
    this.canvas = canvas;
    this.ctx = canvas
      ? (canvas.getContext('2d', { alpha: false, desynchronized: true }) as CanvasRenderingContext2D | null)
      : null;
  }

  setOnNeedKeyframe(cb: (() => void) | null): void {
    this.onNeedKeyframe = cb;
  }

  setOnFirstFrame(cb: (() => void) | null): void {
    this.onFirstFrame = cb;
  }

  start(codec: string = LOWLAT_CODEC): void {
    if (this.decoder) return;
    if (typeof VideoDecoder !== 'function') throw new Error('WebCodecs not supported');
    this.codec = codec;
    const acceleration = hardwareRefused ? 'no-preference' : 'prefer-hardware';
    let produced = false;
    const decoder = new VideoDecoder({
      output: (frame) => {
        produced = true;
        this.draw(frame);
      },
      error: (e) => {
        console.error('[lowlat] decoder error:', e);
        // A configuration refused before any frame: the page has no such hardware decoder.
        if (!produced && acceleration === 'prefer-hardware') hardwareRefused = true;
        if (this.decoder === decoder) this.decoder = null;
        this.firstKeyframeReceived = false;
        this.requestKeyframe();
      },
    });
    this.decoder = decoder;
    this.configure(acceleration);
  }

  private configure(acceleration = hardwareRefused ? 'no-preference' : 'prefer-hardware'): void {
    this.decoder?.configure({
      codec: this.codec,
      optimizeForLatency: true,
      hardwareAcceleration: acceleration,
    } as VideoDecoderConfig);
  }

  private draw(frame: VideoFrame): void {
    try {
      const c = this.canvas;
      if (c && this.ctx) {
        if (c.width !== frame.displayWidth || c.height !== frame.displayHeight) {
          c.width = frame.displayWidth;
          c.height = frame.displayHeight;
        }
        this.ctx.drawImage(frame, 0, 0);
        if (!this.firstFrameDrawn) {
          this.firstFrameDrawn = true;
          try {
            this.onFirstFrame?.();
          } catch {
            /* ignored */
          }
        }
      }
    } catch {
      /* ignored: one frame lost */
    } finally {
      frame.close();
    }
  }

  decode(key: boolean, timestamp: number, data: Uint8Array): void {
    const decoder = this.decoder;
    if (!decoder) return;
    if (!this.firstKeyframeReceived) {
      if (!key) {
        const now = this.now();
        if (this.waitedSinceMs === 0) this.waitedSinceMs = now;
        else if (now - this.waitedSinceMs > WAIT_BEFORE_REQUEST_MS) this.requestKeyframe();
        return;
      }
      this.firstKeyframeReceived = true;
      this.waitedSinceMs = 0;
    }
    try {
      // The stream names its own profile and level in its parameter sets; follow it.
      const named = key ? codecFromAnnexB(data) : null;
      if (named && named !== this.codec) {
        this.codec = named;
        this.configure();
      }
      decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp, data }));
    } catch (e) {
      console.error('[lowlat] decode:', e);
    }
  }

  requestKeyframe(): void {
    const now = this.now();
    if (this.lastKeyRequest !== 0 && now - this.lastKeyRequest < KEY_REQUEST_INTERVAL_MS) return;
    this.lastKeyRequest = now;
    try {
      this.onNeedKeyframe?.();
    } catch {
      /* ignored */
    }
  }

  stop(): void {
    try {
      this.decoder?.close();
    } catch {
      /* ignored */
    }
    this.decoder = null;
    this.firstKeyframeReceived = false;
    this.firstFrameDrawn = false;
    this.waitedSinceMs = 0;
    this.lastKeyRequest = 0;
    this.onNeedKeyframe = null;
    this.onFirstFrame = null;
  }

  get codecString(): string {
    return this.codec;
  }
}
