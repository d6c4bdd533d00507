// Session statistics from a peer-connection report, as deltas against the previous poll.
import type { RtcStats } from './types';

export interface StatsCounters {
  bytes: number;
  decodeTime: number;
  framesDecoded: number;
  jitterDelay: number;
  jitterCount: number;
}

export const ZERO_COUNTERS: StatsCounters = {
  bytes: 0,
  decodeTime: 0,
  framesDecoded: 0,
  jitterDelay: 0,
  jitterCount: 0,
};

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** Reads one report (any iterable of stats dictionaries); `intervalS` is the poll interval. */
export function computeStats(
  report: Iterable<Record<string, unknown>>,
  prev: StatsCounters,
  intervalS: number,
): { stats: RtcStats; counters: StatsCounters } {
  let rtt = 0;
  let fps = 0;
  const c: StatsCounters = { ...ZERO_COUNTERS };
  for (const s of report) {
    if (s.type === 'candidate-pair' && s.state === 'succeeded' && typeof s.currentRoundTripTime === 'number') {
      // With several succeeded pairs the nominated one wins.
      if (!rtt || s.nominated) rtt = s.currentRoundTripTime * 1000;
    } else if (s.type === 'inbound-rtp' && s.kind === 'video') {
      fps = n(s.framesPerSecond);
      c.bytes = n(s.bytesReceived);
      c.decodeTime = n(s.totalDecodeTime);
      c.framesDecoded = n(s.framesDecoded);
      c.jitterDelay = n(s.jitterBufferDelay);
      c.jitterCount = n(s.jitterBufferEmittedCount);
    }
  }
  const dBytes = Math.max(0, c.bytes - prev.bytes);
  const dFrames = c.framesDecoded - prev.framesDecoded;
  const dJitter = c.jitterCount - prev.jitterCount;
  return {
    stats: {
      latencyMs: Math.round(rtt),
      fps,
      bandwidthMbps: Math.round(((dBytes * 8) / intervalS / 1_000_000) * 10) / 10,
      decodeMs: dFrames > 0 ? Math.round(((c.decodeTime - prev.decodeTime) / dFrames) * 1000) : 0,
      jitterMs: dJitter > 0 ? Math.round(((c.jitterDelay - prev.jitterDelay) / dJitter) * 1000) : 0,
    },
    counters: c,
  };
}
