// Incoming connection requests on the host: one on screen, the others wait their turn, so a new
// request never takes the place of the one the user is reading.
import type { IncomingRequest } from '../stores/types';

/** How long the server keeps a request open; an older one is not shown any more. */
export const REQUEST_LIFETIME_MS = 30_000;
/** Requests waiting behind the one on screen at most; later ones run out at the server. */
export const MAX_WAITING_REQUESTS = 20;
/** The accept button works only this long after the dialog's content last changed. */
export const ACCEPT_ARM_MS = 1_000;

export interface RequestQueue {
  current: IncomingRequest | null;
  waiting: IncomingRequest[];
}

function known(q: RequestQueue, sessionId: string): boolean {
  return q.current?.sessionId === sessionId || q.waiting.some((r) => r.sessionId === sessionId);
}

/** Shows the request when nothing is on screen, else queues it behind the others. */
export function addRequest(q: RequestQueue, req: IncomingRequest): RequestQueue {
  if (known(q, req.sessionId)) return q;
  if (!q.current) return { current: req, waiting: q.waiting };
  if (q.waiting.length >= MAX_WAITING_REQUESTS) return q;
  return { current: q.current, waiting: [...q.waiting, req] };
}

/** The request on screen was answered: the next one still open comes up. */
export function closeCurrent(q: RequestQueue, now: number): RequestQueue {
  const open = q.waiting.filter((r) => r.receivedAt === undefined || now - r.receivedAt < REQUEST_LIFETIME_MS);
  return { current: open[0] ?? null, waiting: open.slice(1) };
}

/** Whole seconds left to answer a request received at `receivedAt`. */
export function secondsLeft(req: IncomingRequest, now: number): number {
  const age = req.receivedAt === undefined ? 0 : Math.max(0, now - req.receivedAt);
  return Math.ceil((REQUEST_LIFETIME_MS - age) / 1000);
}
