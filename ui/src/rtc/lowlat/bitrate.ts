// Bitrate controller of the low-latency encoder, ticked with each statistics poll.

export const MIN_BITRATE = 1_500_000;
export const MAX_BITRATE = 12_000_000;
const RTT_LIMIT_MS = 120;
const BUFFER_LIMIT = 4_194_304;
const STEP = 1.5;
const CLEAN_TICKS_TO_RAISE = 3;

export interface BitrateTarget {
  readonly bitrate: number;
  updateBitrate(bps: number): void;
}

export class AutoBitrateController {
  cleanTicks = 0;

  constructor(private readonly encoder: BitrateTarget) {}

  /** One poll: round-trip time (ms) and bytes waiting in the channel; returns a bitrate. */
  tick(rttMs: number, buffered: number): number {
    const current = this.encoder.bitrate;
    if (rttMs > RTT_LIMIT_MS || buffered > BUFFER_LIMIT) {
      this.cleanTicks = 0;
      const lower = current / STEP;
      if (lower >= MIN_BITRATE && lower < current) this.encoder.updateBitrate(lower);
      return current;
    }
    this.cleanTicks++;
    if (this.cleanTicks >= CLEAN_TICKS_TO_RAISE && current < MAX_BITRATE) {
      this.cleanTicks = 0;
      this.encoder.updateBitrate(Math.min(MAX_BITRATE, current * STEP));
    }
    return this.encoder.bitrate;
  }
}
