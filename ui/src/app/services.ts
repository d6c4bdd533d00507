// The UI's single signaling client and single RTC manager, created when the UI loads.
import { SignalingClient } from '../signaling/client';
import { defaultEndpoint, effectiveEndpoint, turnCredentialUrl } from '../signaling/endpoint';
import { runtimeKind } from '../lib/runtime';
import { RtcManager } from '../rtc/manager';
import { appStore } from '../stores/appStore';
import { compactId } from '../lib/format';
import { forgetTrustedPeer } from '../lib/trustedPeers';
import { createIdentitySource, deviceIdentityKeeper } from './identityGuard';
import { navigate } from './router';

/** The endpoint fixed at load; the `signalingServer` setting, when valid, overrides it per connection. */
export const loadEndpoint = defaultEndpoint(runtimeKind(), window.location);

export function currentEndpoint(): string {
  return effectiveEndpoint(appStore.getState().settings.signalingServer, loadEndpoint);
}

/** This device's signing key (made on first use). */
export const deviceIdentity = deviceIdentityKeeper(appStore);

export const signalingClient = new SignalingClient({
  url: currentEndpoint,
  deviceKey: () => appStore.getState().deviceKey,
  identity: deviceIdentity,
});

export const rtcManager = new RtcManager({
  signaling: signalingClient,
  sessionPeerId: () => appStore.getState().currentSession?.peerId ?? null,
  turnCredentialUrl: () => turnCredentialUrl(currentEndpoint()),
  turnToken: () => signalingClient.turnToken,
  clipboardSync: () => appStore.getState().settings.clipboardSync,
  defaultQuality: () => appStore.getState().settings.displayQuality,
  identity: createIdentitySource({
    store: appStore,
    self: deviceIdentity,
    forgetPeer: forgetTrustedPeer,
    endSession: () => {
      // As when the peer ends it: nothing of the session runs on, and the screens go home.
      const app = appStore.getState();
      const session = app.currentSession;
      rtcManager.disconnect();
      if (session) signalingClient.send({ type: 'disconnect', sessionId: session.sessionId });
      else if (app.session.phase === 'requesting')
        signalingClient.send({ type: 'disconnect', sessionId: compactId(app.remoteId) });
      app.dispatchSession({ type: 'ended', reason: 'local' });
      navigate('/');
    },
  }),
  myId: () => appStore.getState().myId,
  unattendedPassword: () => {
    const { settings } = appStore.getState();
    return settings.allowUnattended && settings.unattendedPassword ? settings.unattendedPassword : null;
  },
});
