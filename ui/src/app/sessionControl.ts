// Ending a session from this side, as the host's user does it (banner, overlay, shortcut): the
// peer is told, everything the manager runs stops, the screens go home, and the device that was
// sent away is no longer let in without asking.
import type { StoreApi } from 'zustand/vanilla';
import type { AppState } from '../stores/appStore';
import type { RtcManagerApi } from '../rtc/types';
import type { ClientMessage } from '../signaling/protocol';

export interface SessionControlDeps {
  store: StoreApi<AppState>;
  rtc: Pick<RtcManagerApi, 'disconnect'>;
  send: (msg: ClientMessage) => void;
  navigate: (route: string) => void;
  forgetPeer: (peerId: string) => void;
}

export function endSessionByHost(deps: SessionControlDeps): void {
  const app = deps.store.getState();
  const session = app.currentSession;
  deps.rtc.disconnect();
  if (session) {
    deps.send({ type: 'disconnect', sessionId: session.sessionId });
    deps.forgetPeer(session.peerId);
  }
  app.dispatchSession({ type: 'ended', reason: 'local' });
  deps.navigate('/');
}
