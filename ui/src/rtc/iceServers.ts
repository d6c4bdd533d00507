// ICE servers for every peer connection: the TURN-credential endpoint's answer, cached until one
// minute before it expires or until the token changes, or the static STUN fallback (never cached,
// so the next connection asks the endpoint again). The endpoint answers the two members of a
// running session only: the request carries the token the signaling server handed out when the
// session started.

export const STATIC_ICE_SERVERS: RTCIceServer[] = [
  { urls: (import.meta.env.VITE_STUN_PRIMARY as string | undefined) || 'stun:stun.veltrun.invalid:3478' },
  { urls: (import.meta.env.VITE_STUN_SECONDARY as string | undefined) || 'stun:stun.public-a.invalid:3478' },
  { urls: (import.meta.env.VITE_STUN_TERTIARY as string | undefined) || 'stun:stun.public-b.invalid:19302' },
];

const DEFAULT_TTL_S = 86_400;
const MARGIN_MS = 60_000;

export interface IceServerSourceOptions {
  url: () => string;
  /** The signaling server's latest `turnToken`; empty before the device's first session. */
  token?: () => string;
  fetch?: typeof fetch;
  now?: () => number;
}

export class IceServerSource {
  private cache: { servers: RTCIceServer[]; expiresAt: number; token: string } | null = null;

  constructor(private readonly opts: IceServerSourceOptions) {}

  async get(): Promise<RTCIceServer[]> {
    const now = (this.opts.now ?? Date.now)();
    const token = this.opts.token?.() ?? '';
    if (this.cache && this.cache.token === token && this.cache.expiresAt - now > MARGIN_MS) return this.cache.servers;
    try {
      const doFetch = this.opts.fetch ?? fetch.bind(globalThis);
      const init: RequestInit = token
        ? { cache: 'no-store', headers: { Authorization: `Bearer ${token}` } }
        : { cache: 'no-store' };
      const res = await doFetch(this.opts.url(), init);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const body = (await res.json()) as { iceServers?: unknown; ttl?: unknown };
      if (Array.isArray(body?.iceServers)) {
        const ttl = typeof body.ttl === 'number' && body.ttl > 0 ? body.ttl : DEFAULT_TTL_S;
        const expiresAt = now + Math.max(60, ttl - 3600) * 1000;
        const servers = body.iceServers as RTCIceServer[];
        this.cache = { servers, expiresAt, token };
        console.info('[RTC] iceServers loaded:', servers.length, new Date(expiresAt).toLocaleString());
        return servers;
      }
    } catch (e) {
      console.warn('[RTC] iceServers fetch failed, using static fallback:', e);
    }
    return STATIC_ICE_SERVERS;
  }
}
