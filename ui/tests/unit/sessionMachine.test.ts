import { describe, expect, it, vi } from 'vitest';
import {
  connectionStatusOf,
  isShownAs,
  nextSessionState,
  NO_SESSION,
  type SessionEvent,
  type SessionState,
} from '../../src/stores/sessionMachine';
import { appStore } from '../../src/stores/appStore';
import { guardSession } from '../../src/app/sessionGuard';

const s1 = {
  sessionId: 's1',
  peerId: '111222333',
  peerName: 'A',
  peerPlatform: 'Linux',
  startedAt: 1,
  latencyMs: 0,
  bandwidthMbps: 0,
  fps: 0,
};
const s2 = { ...s1, sessionId: 's2', peerName: 'B' };
const requesting: SessionState = { phase: 'requesting', role: 'viewer', session: null };
const viewing: SessionState = { phase: 'active', role: 'viewer', session: s1 };
const hosting: SessionState = { phase: 'active', role: 'host', session: s1 };
const lost: SessionState = { phase: 'reconnecting', role: 'host', session: s1 };

describe('session machine', () => {
  it.each<[string, SessionState, SessionEvent, SessionState]>([
    ['a request waits for its answer', NO_SESSION, { type: 'request-sent' }, requesting],
    ['a refusal ends the request', requesting, { type: 'request-failed' }, NO_SESSION],
    ['an acceptance shows the viewer', requesting, { type: 'accepted', session: s1 }, viewing],
    ['an established session shows the host', NO_SESSION, { type: 'established', session: s1 }, hosting],
    [
      'a newer session replaces the shown one',
      hosting,
      { type: 'established', session: s2 },
      { phase: 'active', role: 'host', session: s2 },
    ],
    ['a lost connection keeps it shown, reconnecting', hosting, { type: 'media-lost' }, lost],
    ['it comes back', lost, { type: 'media-connected' }, hosting],
    ['an end from reconnecting', lost, { type: 'ended', reason: 'connection-lost' }, NO_SESSION],
    ['a server loss ends a shown session', viewing, { type: 'ended', reason: 'server-lost' }, NO_SESSION],
    // Events that do not belong to the state change nothing.
    ['a stray refusal leaves a session alone', viewing, { type: 'request-failed' }, viewing],
    ['a request does not replace a shown session', hosting, { type: 'request-sent' }, hosting],
    ['no reconnecting without a session', NO_SESSION, { type: 'media-lost' }, NO_SESSION],
    ['no session from a late connection', NO_SESSION, { type: 'media-connected' }, NO_SESSION],
  ])('%s', (_n, before, event, after) => {
    expect(nextSessionState(before, event)).toEqual(after);
  });

  it('derives the status text and what is shown', () => {
    expect([NO_SESSION, requesting, viewing, lost].map(connectionStatusOf)).toEqual([
      'disconnected',
      'connecting',
      'connected',
      'reconnecting',
    ]);
    expect([
      isShownAs(viewing, 'viewer'),
      isShownAs(viewing, 'host'),
      isShownAs(lost, 'host'),
      isShownAs(requesting, 'viewer'),
    ]).toEqual([true, false, true, false]);
  });
});

describe('session guard', () => {
  it('ends whatever the manager still holds once no session is shown', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'info').mockImplementation(() => {});
    appStore.setState({ session: NO_SESSION });
    const listeners: (() => void)[] = [];
    const rtc = {
      role: null as 'host' | 'viewer' | null,
      cleanup: vi.fn(() => {
        rtc.role = null;
      }),
      subscribe: (l: () => void) => (listeners.push(l), () => {}),
    };
    const off = guardSession(appStore, rtc);
    appStore.getState().dispatchSession({ type: 'established', session: s1 });
    rtc.role = 'host';
    listeners.forEach((l) => l());
    expect(rtc.cleanup).not.toHaveBeenCalled(); // shown: the manager's connection belongs to it
    appStore.getState().dispatchSession({ type: 'ended', reason: 'peer' });
    expect(rtc.cleanup).toHaveBeenCalledTimes(1); // the path that ended it forgot the manager
    rtc.role = 'viewer'; // a connection set up with no session shown (a late offer, say)
    listeners.forEach((l) => l());
    expect(rtc.cleanup).toHaveBeenCalledTimes(2);
    off();
  });
});
