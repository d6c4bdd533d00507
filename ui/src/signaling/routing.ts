// Where a peer-to-peer message from the server goes: dropped, to the native host session, or to
// the RTC manager. Such messages come from another device, so each must name its sender and the
// sender must be the peer of the current session.
import { compactId } from '../lib/format';
import type { ServerMessage } from './protocol';

export type Route = 'drop' | 'native' | 'rtc';

export interface RouteContext {
  sessionPeerId: string | null | undefined;
  rtcPeerId: string | null | undefined;
  shell: boolean;
  nativeHost: boolean;
}

/** True when the message carries a sender id equal to the session's or the manager's peer. */
export function fromCurrentPeer(msg: ServerMessage, ctx: Pick<RouteContext, 'sessionPeerId' | 'rtcPeerId'>): boolean {
  if (typeof msg.fromId !== 'string') return false;
  const from = compactId(msg.fromId);
  if (!from) return false;
  const peers = [ctx.sessionPeerId, ctx.rtcPeerId].filter((p): p is string => !!p).map(compactId);
  return peers.includes(from);
}

/** Route of an "offer", "answer" or "ice_candidate". */
export function routeSessionSignal(msg: ServerMessage, ctx: RouteContext): Route {
  if (!fromCurrentPeer(msg, ctx)) return 'drop';
  return ctx.shell && ctx.nativeHost ? 'native' : 'rtc';
}
