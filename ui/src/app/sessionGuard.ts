// Nothing of a session outlives it: whenever the session machine says no session is on screen,
// the RTC manager holds none either (no peer connection, capture, native session or clipboard
// poll), whichever path ended it.
import type { StoreApi } from 'zustand/vanilla';
import type { AppState } from '../stores/appStore';
import type { RtcManagerApi } from '../rtc/types';

export function guardSession(
  store: StoreApi<AppState>,
  rtc: Pick<RtcManagerApi, 'role' | 'cleanup' | 'subscribe'>,
): () => void {
  const check = () => {
    const { phase } = store.getState().session;
    if (rtc.role === null || phase === 'active' || phase === 'reconnecting') return;
    console.warn('[session] a connection outlived its session: ending it');
    rtc.cleanup();
  };
  const offStore = store.subscribe((s, prev) => {
    if (s.session !== prev.session) check();
  });
  const offRtc = rtc.subscribe(check);
  return () => {
    offStore();
    offRtc();
  };
}
