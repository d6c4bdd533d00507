// Screens' view of the RTC manager: its session store through the selectors, and its calls.
import { rtcManager } from '../app/services';
import { useStoreSlice } from '../stores/useStore';
import {
  selectConnected,
  selectDcState,
  selectHasStream,
  selectLowLatencyActive,
  selectLowLatRendering,
  selectMonitors,
  selectRights,
  selectRole,
  selectState,
  type RtcSessionState,
} from './sessionStore';

const whole = (s: RtcSessionState) => s;

export function useWebRTC() {
  const s = useStoreSlice(rtcManager.store, whole);
  const m = rtcManager;
  return {
    manager: m,
    startSharing: (peerId: string) => m.startSharing(peerId),
    sendInput: (e: Record<string, unknown>) => m.sendInput(e),
    sendFileFromClipboard: () => m.sendFileFromClipboard(),
    sendFileFromPicker: (f: File) => m.sendFileFromPicker(f),
    bindVideo: (el: HTMLVideoElement | null) => m.bindVideo(el),
    bindCanvas: (el: HTMLCanvasElement | null) => m.bindCanvas(el),
    disconnect: () => m.disconnect(),
    cleanup: () => m.cleanup(),
    onEvent: m.onEvent.bind(m),
    requestMonitorSwitch: (i: number) => m.requestMonitorSwitch(i),
    requestMonitorList: () => m.requestMonitorList(),
    setQuality: m.setQuality.bind(m),
    monitors: selectMonitors(s),
    hasStream: selectHasStream(s),
    dcState: selectDcState(s),
    isConnected: selectConnected(s),
    rtcState: selectState(s),
    lowLatencyActive: selectLowLatencyActive(s),
    lowLatRendering: selectLowLatRendering(s),
    role: selectRole(s),
    rights: selectRights(s),
  };
}
