// The identity checks of the application frame: the viewer compares the host key the server names
// with the one it pinned at the first session, shows the code both users compare, and pins the
// key once the host's first description is verified; the host binds each accepted session to the
// viewer key its user saw. The signatures themselves are checked in rtc/sessionIdentity.ts.
import type { StoreApi } from 'zustand/vanilla';
import { compactId } from '../lib/format';
import { generateIdentity, importIdentity, isPublicKey, shortCode, type DeviceIdentity } from '../lib/identity';
import type { IdentitySource } from '../rtc/sessionIdentity';
import type { AppState } from '../stores/appStore';
import { identityStore } from '../stores/identityStore';

/** The device's key pair, made on first use and stored through the app store (sealed there). */
export function deviceIdentityKeeper(store: StoreApi<AppState>): () => Promise<DeviceIdentity> {
  let cached: { stored: string; identity: Promise<DeviceIdentity> } | null = null;
  return () => {
    const stored = store.getState().signingKey;
    if (cached && cached.stored === stored) return cached.identity;
    const identity = (async () => {
      const read = stored ? await importIdentity(stored) : null;
      if (read) return read;
      const fresh = await generateIdentity();
      cached = { stored: fresh.stored, identity: Promise.resolve(fresh.identity) };
      store.getState().setSigningKey(fresh.stored);
      return fresh.identity;
    })();
    cached = { stored, identity };
    return identity;
  };
}

/** Viewer: whether `key` may be host `hostId`'s; a key other than the pinned one shows the warning. */
export function hostKeyAllowed(store: StoreApi<AppState>, hostId: string, key: string): boolean {
  const pinned = store.getState().peerKeys[compactId(hostId)];
  if (!pinned || pinned === key) return true;
  console.warn('[identity] the key named for host', hostId, 'differs from the one pinned');
  identityStore.getState().setWarning({ kind: 'key-changed', peerId: compactId(hostId), newKey: key });
  return false;
}

/**
 * Viewer: the code shown while waiting for host `hostId`, from the key the server named or, when
 * it named none (a host held on another node), the one pinned; none without either.
 */
export async function showWaitingCode(
  store: StoreApi<AppState>,
  hostId: string,
  hostKey: string | undefined,
  self: () => Promise<DeviceIdentity>,
): Promise<void> {
  const key = hostKey ?? store.getState().peerKeys[compactId(hostId)];
  if (!key) return;
  const code = await shortCode(key, (await self()).publicKey);
  if (identityStore.getState().requestedHost === compactId(hostId)) identityStore.getState().setWaitingCode(code);
}

export interface IdentitySourceDeps {
  store: StoreApi<AppState>;
  self: () => Promise<DeviceIdentity>;
  /** Ends the session on this side and tells the peer. */
  endSession: () => void;
  /** The device is no longer let in as one accepted a moment ago. */
  forgetPeer: (peerId: string) => void;
}

/** What the RTC manager signs with and checks against, read from the app's session. */
export function createIdentitySource(deps: IdentitySourceDeps): IdentitySource {
  return {
    self: async () => ({ id: compactId(deps.store.getState().myId), identity: await deps.self() }),
    session: () => {
      const s = deps.store.getState().currentSession;
      if (!s) return null;
      return { sessionId: s.sessionId, peerKey: isPublicKey(s.peerKey) ? s.peerKey : '' };
    },
    verified: (role, peerId, peerKey) => {
      // Pinned at the first session whose description held: trust on first use.
      if (role === 'viewer' && !deps.store.getState().peerKeys[peerId])
        deps.store.getState().pinPeerKey(peerId, peerKey);
    },
    refused: (peerId) => {
      identityStore.getState().setWarning({ kind: 'refused', peerId });
      deps.forgetPeer(peerId);
      deps.endSession();
    },
  };
}
