// What this device knows of the keys of its current request and session: the host a viewer asked
// (and the code the two users compare while it waits), the viewer keys a host accepted per
// session, and the warning on screen when a key or a signature does not hold.
import { createStore } from 'zustand/vanilla';

export interface IdentityWarning {
  kind: 'key-changed' | 'refused';
  peerId: string;
  /** key-changed: the key the server now names for the host. */
  newKey?: string;
}

export interface IdentityState {
  /** The host this viewer asked last ('' when none). */
  requestedHost: string;
  /** The code shown while this viewer waits, once the host's key is known. */
  waitingCode: string | null;
  /** Host: the viewer key shown in the dialog, by the session the user accepted. */
  acceptedKeys: Record<string, string>;
  warning: IdentityWarning | null;
  setRequestedHost(id: string): void;
  setWaitingCode(code: string | null): void;
  acceptKey(sessionId: string, key: string): void;
  setWarning(w: IdentityWarning | null): void;
}

/** At most this many accepted sessions are remembered (one is in use at a time). */
const MAX_ACCEPTED = 8;

export const identityStore = createStore<IdentityState>()((set, get) => ({
  requestedHost: '',
  waitingCode: null,
  acceptedKeys: {},
  warning: null,
  setRequestedHost: (requestedHost) => set({ requestedHost, waitingCode: null }),
  setWaitingCode: (waitingCode) => set({ waitingCode }),
  acceptKey: (sessionId, key) => {
    const entries = Object.entries({ ...get().acceptedKeys, [sessionId]: key });
    set({ acceptedKeys: Object.fromEntries(entries.slice(-MAX_ACCEPTED)) });
  },
  setWarning: (warning) => set({ warning }),
}));
