// Choice of the signaling endpoint and the TURN-credential endpoint derived from it.
import { DEFAULT_SIGNALING_URL } from '../config';
import type { RuntimeKind } from '../lib/runtime';

export interface PageLocation {
  protocol: string;
  host: string;
}

/**
 * The endpoint fixed when the UI loads: a page served over http(s) in the web runtime was served by
 * the signaling host itself, so it talks to its own origin; the desktop app uses the build's endpoint.
 */
export function defaultEndpoint(kind: RuntimeKind, loc: PageLocation, configured = DEFAULT_SIGNALING_URL): string {
  if (kind === 'web' && (loc.protocol === 'https:' || loc.protocol === 'http:') && loc.host) {
    return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/ws`;
  }
  return configured;
}

/** A user-entered server address as a ws:/wss: URL, or null when it is not one. */
export function normalizeServerUrl(text: string | undefined | null): string | null {
  const t = (text ?? '').trim();
  if (!t) return null;
  try {
    const u = new URL(t);
    if ((u.protocol !== 'ws:' && u.protocol !== 'wss:') || !u.host || u.username || u.password) return null;
    return u.toString();
  } catch {
    return null;
  }
}

/** The endpoint for the next connection: a valid `signalingServer` setting, else the default. */
export function effectiveEndpoint(setting: string | undefined | null, fallback: string): string {
  return normalizeServerUrl(setting) ?? fallback;
}

/** GET endpoint for TURN credentials on the same host as the signaling server (http over ws, https over wss). */
export function turnCredentialUrl(signalingUrl: string): string {
  const u = new URL(signalingUrl);
  u.protocol = u.protocol === 'wss:' ? 'https:' : 'http:';
  u.pathname = '/api/turn-credential';
  u.search = '';
  u.hash = '';
  return u.toString();
}
