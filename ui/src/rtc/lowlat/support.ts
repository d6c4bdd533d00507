// Whether this page can run the low-latency path: encoder, decoder and track processor must exist,
// and the encoder must really accept H.264 (some builds decode it but cannot encode it).
import { supportsWebCodecs } from '../../lib/runtime';

export const LOWLAT_CODEC = 'avc1.42E01F';

let encodeCheck: Promise<boolean> | null = null;
let encodeKnown: boolean | null = null;

/** Resolves once per page: true when `VideoEncoder.isConfigSupported` accepts our H.264 configuration. */
export function lowLatencySupported(): Promise<boolean> {
  if (!encodeCheck) {
    encodeCheck = (async () => {
      if (!supportsWebCodecs()) return false;
      try {
        const r = await VideoEncoder.isConfigSupported({
          codec: LOWLAT_CODEC, width: 1280, height: 720, bitrate: 12_000_000, framerate: 60,
          latencyMode: 'realtime', avc: { format: 'annexb' },
        } as VideoEncoderConfig);
        return r.supported === true;
      } catch {
        return false;
      }
    })().then((ok) => {
      encodeKnown = ok;
      console.info('[lowlat] H.264 encoding supported:', ok);
      return ok;
    });
  }
  return encodeCheck;
}

/** The answer when already known, else null (the check has not finished). */
export function lowLatencySupportKnown(): boolean | null {
  return encodeKnown;
}

/** Viewers only decode: the decoder's support is enough for them. */
export function lowLatencyDecodeSupported(): boolean {
  return typeof (globalThis as Record<string, unknown>).VideoDecoder === 'function';
}
