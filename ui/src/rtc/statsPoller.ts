// Connection statistics every 2 s while the connection is up, as deltas against the poll before.
import { computeStats, ZERO_COUNTERS, type StatsCounters } from './stats';
import type { RtcStats } from './types';

export const STATS_INTERVAL_MS = 2000;

export class StatsPoller {
  private timer: ReturnType<typeof setInterval> | null = null;
  private prev: StatsCounters = ZERO_COUNTERS;

  /** `pc` is the current connection; each poll's figures go to `onStats`. */
  constructor(
    private readonly pc: () => RTCPeerConnection | null,
    private readonly onStats: (stats: RtcStats) => void,
  ) {}

  start(): void {
    this.stop();
    this.prev = ZERO_COUNTERS;
    this.timer = setInterval(() => void this.poll(), STATS_INTERVAL_MS);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  private async poll(): Promise<void> {
    const pc = this.pc();
    if (!pc || pc.connectionState !== 'connected') {
      this.stop();
      return;
    }
    try {
      const report = await pc.getStats();
      if (this.pc() !== pc) return;
      const { stats, counters } = computeStats(
        report.values() as Iterable<Record<string, unknown>>,
        this.prev,
        STATS_INTERVAL_MS / 1000,
      );
      this.prev = counters;
      this.onStats(stats);
    } catch {
      /* ignored for this poll */
    }
  }
}
