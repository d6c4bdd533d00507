// Whether this page can run the low-latency path: encoder, decoder and track processor must exist,
// and the encoder must really accept H.264 (some builds decode it but cannot encode it).
import { supportsWebCodecs } from '../../lib/runtime';

export const LOWLAT_CODEC = 'avc1.42E01F';

export type Acceleration = 'prefer-hardware' | 'no-preference';

let encodeCheck: Promise<Acceleration | null> | null = null;
let encodeKnown: boolean | null = null;

/**
 * Resolves once per page with the acceleration the H.264 encoder accepts: hardware when the page
 * has it, else the software encoder (some builds refuse "prefer-hardware" for H.264 outright but
 * encode it in software), or null when `VideoEncoder.isConfigSupported` accepts neither.
 */
export function lowLatencyAcceleration(): Promise<Acceleration | null> {
  if (!encodeCheck) {
    encodeCheck = (async (): Promise<Acceleration | null> => {
      if (!supportsWebCodecs()) return null;
      for (const hardwareAcceleration of ['prefer-hardware', 'no-preference'] as const) {
        try {
          const r = await VideoEncoder.isConfigSupported({
            codec: LOWLAT_CODEC,
            width: 1280,
            height: 720,
            bitrate: 12_000_000,
            framerate: 60,
            latencyMode: 'realtime',
            hardwareAcceleration,
            avc: { format: 'annexb' },
          } as VideoEncoderConfig);
          if (r.supported === true) return hardwareAcceleration;
        } catch {
          /* try the next one */
        }
      }
      return null;
    })().then((acc) => {
      encodeKnown = acc !== null;
      console.info('[lowlat] H.264 encoding:', acc ?? 'unavailable');
      return acc;
    });
  }
  return encodeCheck;
}

/** True when this page can encode the low-latency stream. */
export async function lowLatencySupported(): Promise<boolean> {
  return (await lowLatencyAcceleration()) !== null;
}

/** The answer when already known, else null (the check has not finished). */
export function lowLatencySupportKnown(): boolean | null {
  return encodeKnown;
}

/** Viewers only decode: the decoder's support is enough for them. */
export function lowLatencyDecodeSupported(): boolean {
  return typeof (globalThis as Record<string, unknown>).VideoDecoder === 'function';
}

/**
 * H.264 Constrained Baseline codec string for a frame size: level 3.1 (the default) holds 720p,
 * larger captures need level 4.0 (1080p) or 5.1 (up to 4K), or the encoder refuses them.
 */
export function codecForSize(width: number, height: number): string {
  const area = Math.ceil(width / 16) * 16 * Math.ceil(height / 16) * 16;
  if (area <= 921_600) return LOWLAT_CODEC;
  if (area <= 2_097_152) return 'avc1.42E028';
  return 'avc1.42E033';
}

/** The codec string named by the first sequence parameter set in an Annex B chunk, or null. */
export function codecFromAnnexB(data: Uint8Array): string | null {
  for (let i = 0; i + 6 < data.length; i++) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1 && (data[i + 3] & 0x1f) === 7) {
      const hex = (b: number) => b.toString(16).toUpperCase().padStart(2, '0');
      return `avc1.${hex(data[i + 4])}${hex(data[i + 5])}${hex(data[i + 6])}`;
    }
  }
  return null;
}
