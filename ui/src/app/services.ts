// The UI's single signaling client and single RTC manager, created when the UI loads.
import { SignalingClient } from '../signaling/client';
import { defaultEndpoint, effectiveEndpoint, turnCredentialUrl } from '../signaling/endpoint';
import { runtimeKind } from '../lib/runtime';
import { RtcManager } from '../rtc/manager';
import { appStore } from '../stores/appStore';

/** The endpoint fixed at load; the `signalingServer` setting, when valid, overrides it per connection. */
export const loadEndpoint = defaultEndpoint(runtimeKind(), window.location);

export function currentEndpoint(): string {
  return effectiveEndpoint(appStore.getState().settings.signalingServer, loadEndpoint);
}

export const signalingClient = new SignalingClient({
  url: currentEndpoint,
  deviceKey: () => appStore.getState().deviceKey,
});

export const rtcManager = new RtcManager({
  signaling: signalingClient,
  sessionPeerId: () => appStore.getState().currentSession?.peerId ?? null,
  turnCredentialUrl: () => turnCredentialUrl(currentEndpoint()),
  turnToken: () => signalingClient.turnToken,
  clipboardSync: () => appStore.getState().settings.clipboardSync,
  defaultQuality: () => appStore.getState().settings.displayQuality,
  myId: () => appStore.getState().myId,
  unattendedPassword: () => {
    const { settings } = appStore.getState();
    return settings.allowUnattended && settings.unattendedPassword ? settings.unattendedPassword : null;
  },
});
