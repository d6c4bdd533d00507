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
            codec: LOWLAT_CODEC, width: 1280, height: 720, bitrate: 12_000_000, framerate: 60,
            latencyMode: 'realtime', hardwareAcceleration, avc: { format: 'annexb' },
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
