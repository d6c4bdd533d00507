// Screens' view of the RTC manager, re-read after every change it reports.
import { useSyncExternalStore } from 'preact/compat';
import { rtcManager } from '../app/services';

let version = 0;
rtcManager.subscribe(() => {
  version++;
});

function subscribe(cb: () => void) {
  return rtcManager.subscribe(cb);
}

export function useWebRTC() {
  useSyncExternalStore(subscribe, () => version);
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
    monitors: m.monitors,
    hasStream: m.hasStream,
    dcState: m.dcState,
    isConnected: m.isConnected,
    rtcState: m.state,
    lowLatencyActive: m.lowLatencyActive,
    lowLatRendering: m.lowLatRendering,
    role: m.role,
  };
}
