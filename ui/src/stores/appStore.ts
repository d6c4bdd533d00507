// The application store: identity, connection state, the running session, chat and settings.
// Persisted parts are saved one event-loop turn after a change, so changes made together are
// stored together and the save sees the updated state.
import { createStore } from 'zustand/vanilla';
import { generateDeviceId, generatePassword, uuid } from '../lib/random';
import { compactId } from '../lib/format';
import { addRequest, closeCurrent } from '../lib/requestQueue';
import { loadRecord, saveRecord, MAX_PEER_KEYS, MAX_RECENT_PEERS, type Persisted } from './persist';
import { UNATTENDED_DEFAULT_RIGHTS, type SessionRights } from '../rtc/sessionRights';
import type {
  Attachment,
  ChatMessage,
  ConnectionStatus,
  IncomingRequest,
  RecentPeer,
  Session,
  Settings,
} from './types';
import {
  connectionStatusOf,
  nextSessionState,
  NO_SESSION,
  type SessionEvent,
  type SessionState,
} from './sessionMachine';

export interface AppState {
  myId: string;
  /** The stored device password of earlier records; the home card shows `settings.unattendedPassword`. */
  myPassword: string;
  deviceKey: string;
  signingKey: string;
  /** Hosts' public keys pinned by device id. */
  peerKeys: Record<string, string>;
  remoteId: string;
  /** The session this device takes part in; only `dispatchSession` changes it. */
  session: SessionState;
  /** Derived from `session`: its status text. */
  connectionStatus: ConnectionStatus;
  serverConnected: boolean;
  /** Derived from `session`: the session on screen, with its latest statistics. */
  currentSession: Session | null;
  /** The request on screen; `queuedRequests` wait behind it. */
  incomingRequest: IncomingRequest | null;
  queuedRequests: IncomingRequest[];
  recentPeers: RecentPeer[];
  chatMessages: ChatMessage[];
  settings: Settings;
  /**
   * What the host's user granted, by session id, from the answer until the session starts; and by
   * device, the last grant, which a request the trust window lets in without asking gets again.
   * Kept for this run only.
   */
  grants: { bySession: Record<string, SessionRights>; byPeer: Record<string, SessionRights> };

  setRemoteId(v: string): void;
  dispatchSession(event: SessionEvent): void;
  setServerConnected(v: boolean): void;
  /** A request shows at once when none is on screen, else it is queued; null closes the one on screen. */
  setIncomingRequest(v: IncomingRequest | null): void;
  setMyPassword(v: string): void;
  refreshPassword(): void;
  renewDeviceId(): void;
  /** The id now belongs to the signing key: the older secret is not sent again. */
  forgetDeviceKey(): void;
  setSigningKey(stored: string): void;
  /** Pins `key` as host `id`'s (replacing an older pin only when the user chose to). */
  pinPeerKey(id: string, key: string): void;
  addChatMessage(m: { sender: 'local' | 'remote'; text: string; attachment?: Attachment }): void;
  updateSettings(patch: Partial<Settings>): void;
  addRecentPeer(p: Omit<RecentPeer, 'lastSeen'> & { lastSeen?: string }): void;
  updateSessionStats(patch: Partial<Session>): void;
  /** The host's user granted `rights` to the session `sessionId` of the device `peerId`. */
  grantRights(sessionId: string, peerId: string, rights: SessionRights): void;
  /** The rights granted to `sessionId` (once: the grant is used up), or null when none was. */
  takeGrantedRights(sessionId: string): SessionRights | null;
}

export function defaultSettings(signalingServer: string): Settings {
  return {
    language: 'ko',
    autoStart: false,
    allowUnattended: false,
    unattendedPassword: '',
    unattendedRights: UNATTENDED_DEFAULT_RIGHTS,
    displayQuality: 'high',
    audioEnabled: false,
    clipboardSync: true,
    signalingServer,
    maxBandwidthMbps: 0,
  };
}

/** The shortest unattended password the device registers (in characters). */
export const MIN_UNATTENDED_PASSWORD = 8;
export const SHORT_PASSWORD_TEXT = `무인 접속 비밀번호는 ${MIN_UNATTENDED_PASSWORD}자 이상이어야 합니다`;

/** Why an unattended password cannot be used, or null when it can (or is empty). */
export function unattendedPasswordProblem(password: string): string | null {
  const length = [...password].length;
  return length > 0 && length < MIN_UNATTENDED_PASSWORD ? SHORT_PASSWORD_TEXT : null;
}

/**
 * The password the device registers: the unattended one when allowed and long enough, else empty
 * (a short one would be guessed; the settings screen says why it is not used).
 */
export function effectivePassword(s: Settings): string {
  return s.allowUnattended && s.unattendedPassword && !unattendedPasswordProblem(s.unattendedPassword)
    ? s.unattendedPassword
    : '';
}

let saveScheduled = false;
let saving: Promise<void> = Promise.resolve();

function persistedOf(s: AppState): Persisted {
  return {
    myId: s.myId,
    myPassword: s.myPassword,
    deviceKey: s.deviceKey,
    signingKey: s.signingKey,
    peerKeys: s.peerKeys,
    recentPeers: s.recentPeers,
    settings: s.settings,
  };
}

/** Schedules one save for the next turn; saves run one after the other so the last state wins. */
export function scheduleSave(): void {
  if (saveScheduled) return;
  saveScheduled = true;
  setTimeout(() => {
    saveScheduled = false;
    const snapshot = persistedOf(appStore.getState());
    saving = saving.then(() => saveRecord(snapshot)).catch(() => {});
  }, 0);
}

/** Resolves once every save scheduled so far has been written. */
export async function flushSaves(): Promise<void> {
  while (saveScheduled) await new Promise((r) => setTimeout(r, 0));
  await saving;
}

export const appStore = createStore<AppState>()((set, get) => ({
  myId: '',
  myPassword: '',
  deviceKey: '',
  signingKey: '',
  peerKeys: {},
  remoteId: '',
  session: NO_SESSION,
  connectionStatus: 'disconnected',
  serverConnected: false,
  currentSession: null,
  incomingRequest: null,
  queuedRequests: [],
  recentPeers: [],
  chatMessages: [],
  settings: defaultSettings(''),
  grants: { bySession: {}, byPeer: {} },

  setRemoteId: (remoteId) => set({ remoteId }),
  dispatchSession: (event) => {
    const before = get().session;
    const session = nextSessionState(before, event);
    if (session === before) return;
    if (session.phase !== before.phase || session.role !== before.role) {
      console.info(
        '[session]',
        `${before.phase}/${before.role ?? '-'}`,
        '→',
        `${session.phase}/${session.role ?? '-'}`,
        `(${event.type})`,
      );
    }
    set({ session, connectionStatus: connectionStatusOf(session), currentSession: session.session });
  },
  setServerConnected: (serverConnected) => set({ serverConnected }),
  setIncomingRequest: (req) => {
    const q = { current: get().incomingRequest, waiting: get().queuedRequests };
    const next = req ? addRequest(q, req) : closeCurrent(q, Date.now());
    set({ incomingRequest: next.current, queuedRequests: next.waiting });
  },
  // The home card's password is the unattended password of the settings: one value, registered
  // with the server while unattended access is allowed. A new one replaces the old registration.
  setMyPassword: (unattendedPassword) => get().updateSettings({ unattendedPassword }),
  refreshPassword: () => get().updateSettings({ unattendedPassword: generatePassword() }),
  renewDeviceId: () => {
    set({ myId: generateDeviceId() });
    scheduleSave();
  },
  forgetDeviceKey: () => {
    if (!get().deviceKey) return;
    set({ deviceKey: '' });
    scheduleSave();
  },
  setSigningKey: (signingKey) => {
    set({ signingKey });
    scheduleSave();
  },
  pinPeerKey: (id, key) => {
    const peerKeys = { ...get().peerKeys, [compactId(id)]: key };
    const ids = Object.keys(peerKeys);
    // The oldest pins go first when there are too many (insertion order).
    for (const old of ids.slice(0, Math.max(0, ids.length - MAX_PEER_KEYS))) delete peerKeys[old];
    set({ peerKeys });
    scheduleSave();
  },
  addChatMessage: (m) => {
    const msg: ChatMessage = { id: uuid(), timestamp: new Date().toISOString(), sender: m.sender, text: m.text };
    if (m.attachment) msg.attachment = m.attachment;
    set({ chatMessages: [...get().chatMessages, msg] });
  },
  updateSettings: (patch) => {
    const settings = { ...get().settings, ...patch };
    // The stored device password follows, so a record read later holds one value, not two.
    if (patch.unattendedPassword !== undefined) set({ settings, myPassword: settings.unattendedPassword });
    else set({ settings });
    scheduleSave();
  },
  addRecentPeer: (p) => {
    const id = compactId(p.id);
    const entry: RecentPeer = {
      id,
      name: p.name,
      platform: p.platform,
      online: p.online,
      favorite: p.favorite,
      lastSeen: '방금',
    };
    const rest = get().recentPeers.filter((r) => r.id !== id);
    set({ recentPeers: [entry, ...rest].slice(0, MAX_RECENT_PEERS) });
    scheduleSave();
  },
  grantRights: (sessionId, peerId, rights) => {
    const { bySession, byPeer } = get().grants;
    const peer = compactId(peerId);
    set({
      grants: {
        bySession: { ...bySession, [sessionId]: rights },
        byPeer: peer ? { ...byPeer, [peer]: rights } : byPeer,
      },
    });
  },
  takeGrantedRights: (sessionId) => {
    const { bySession, byPeer } = get().grants;
    const rights = bySession[sessionId];
    if (!rights) return null;
    const rest = { ...bySession };
    delete rest[sessionId];
    set({ grants: { bySession: rest, byPeer } });
    return rights;
  },
  updateSessionStats: (patch) => {
    const { session } = get();
    if (!session.session) return;
    const next = { ...session.session, ...patch };
    set({ session: { ...session, session: next }, currentSession: next });
  },
}));

/** Loads or creates the identity and settings; call once before the first screen renders. */
export async function initAppStore(signalingDefault: string): Promise<void> {
  const defaults = defaultSettings(signalingDefault);
  const loaded = await loadRecord(defaults);
  let settings = loaded.settings ?? defaults;
  // Records from before the two were one: the home card's password becomes the unattended one.
  if (!settings.unattendedPassword) settings = { ...settings, unattendedPassword: loaded.myPassword };
  appStore.setState({
    myId: loaded.myId,
    myPassword: loaded.myPassword,
    deviceKey: loaded.deviceKey,
    signingKey: loaded.signingKey,
    peerKeys: loaded.peerKeys,
    recentPeers: loaded.recentPeers,
    settings,
  });
  // A record read in the clear, or with a secret that had to be replaced, is rewritten sealed.
  if (!loaded.firstRun) scheduleSave();
}
