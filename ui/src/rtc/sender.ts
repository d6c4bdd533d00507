// Tuning of the web host's video sender: initial encoding parameters, codec preference and the
// quality levels applied by setQuality.
import type { Quality } from '../stores/types';

export const QUALITY_LEVELS: Record<Exclude<Quality, 'auto'>, { maxBitrate: number; maxFramerate: number }> = {
  high: { maxBitrate: 8_000_000, maxFramerate: 60 },
  medium: { maxBitrate: 2_000_000, maxFramerate: 30 },
  low: { maxBitrate: 500_000, maxFramerate: 15 },
};

/** Codec capability entries, VP9 first, then H.264, VP8, the rest; stable within a rank. */
export function orderCodecs<T extends { mimeType: string }>(codecs: readonly T[]): T[] {
  const rank = (c: T) => {
    const m = c.mimeType.toUpperCase();
    if (m.endsWith('/VP9')) return 3;
    if (m.endsWith('/H264')) return 2;
    if (m.endsWith('/VP8')) return 1;
    return 0;
  };
  return codecs
    .map((c, i) => ({ c, i, r: rank(c) }))
    .sort((a, b) => b.r - a.r || a.i - b.i)
    .map((x) => x.c);
}

type Encoding = RTCRtpEncodingParameters & { maxFramerate?: number; networkPriority?: string; priority?: string };

/** The first encoding as `setQuality` leaves it for `level` with bandwidth cap `cap` (bps, 0 = none). */
export function qualityEncoding(base: Encoding, level: Quality, cap: number): Encoding {
  const e: Encoding = { ...base };
  if (level === 'auto') {
    if (cap > 0) e.maxBitrate = cap;
    else delete e.maxBitrate;
    delete e.maxFramerate;
  } else {
    const l = QUALITY_LEVELS[level];
    e.maxBitrate = cap > 0 ? Math.min(l.maxBitrate, cap) : l.maxBitrate;
    e.maxFramerate = l.maxFramerate;
  }
  return e;
}

/** Initial sender parameters for a captured track. */
export async function tuneSender(sender: RTCRtpSender): Promise<void> {
  try {
    if (sender.track && 'contentHint' in sender.track) sender.track.contentHint = 'text';
    const params = sender.getParameters() as RTCRtpSendParameters & { degradationPreference?: string };
    if (!params.encodings || params.encodings.length === 0) params.encodings = [{}];
    const e = params.encodings[0] as Encoding;
    e.maxBitrate = 15_000_000;
    e.maxFramerate = 60;
    e.priority = 'high';
    e.networkPriority = 'high';
    params.degradationPreference = 'maintain-resolution';
    try {
      await sender.setParameters(params);
    } catch (err) {
      console.warn('[RTC] setParameters:', err);
    }
  } catch (err) {
    console.warn('[RTC] sender tune failed:', err);
  }
}

/** Prefers VP9, H.264, VP8 on the video transceiver; failures keep the default order. */
export function preferCodecs(pc: RTCPeerConnection): void {
  try {
    const t = pc.getTransceivers().find((x) => (x.sender.track ?? x.receiver.track)?.kind === 'video');
    const caps = RTCRtpSender.getCapabilities?.('video');
    if (!t || typeof t.setCodecPreferences !== 'function' || !caps) return;
    const ordered = orderCodecs(caps.codecs);
    t.setCodecPreferences(ordered);
    console.info(
      '[RTC] codec preference:',
      ordered
        .slice(0, 3)
        .map((c) => c.mimeType)
        .join(', '),
    );
  } catch (err) {
    console.warn('[RTC] codec prefs failed:', err);
  }
}
