// What the application frame does with each message from the signaling server.
import type { StoreApi } from 'zustand/vanilla';
import type { AppState } from '../stores/appStore';
import type { toast as toastApi } from '../stores/notificationStore';
import type { ClientMessage, ServerMessage } from '../signaling/protocol';
import { peerInfoOf, str } from '../signaling/protocol';
import { fromCurrentPeer } from '../signaling/routing';
import { compactId } from '../lib/format';
import { isTrusted, readTrustedPeers } from '../lib/trustedPeers';
import { sanitizeAttachment } from '../lib/attachmentCheck';
import type { RtcManagerApi } from '../rtc/types';
import { VIEW_ONLY } from '../rtc/sessionRights';
import { UNKNOWN_SESSION_TEXT, type Admission, type HostConsent } from './hostConsent';
import type { Session } from '../stores/types';
import { identityStore } from '../stores/identityStore';
import { isPublicKey } from '../lib/identity';

export interface FrameDeps {
  store: StoreApi<AppState>;
  toast: typeof toastApi;
  rtc: Pick<
    RtcManagerApi,
    | 'role'
    | 'peerId'
    | 'disconnect'
    | 'cleanup'
    | 'startSharing'
    | 'authorizeHostSession'
    | 'rightsOf'
    | 'expectUnattendedProof'
  >;
  /** The sessions this host's user accepted. */
  consent: HostConsent;
  send: (msg: ClientMessage) => void;
  navigate: (route: string) => void;
  inject: (event: unknown) => void;
  now: () => number;
  renewIdentity: () => void;
  /** Viewer: whether the server may name this key for host `hostId` (the pin); warns when not. */
  hostKeyAllowed?: (hostId: string, key: string) => boolean;
  /** Viewer: shows the code both users compare, for this host key (or, when none is named, the pinned one). */
  showWaitingCode?: (hostId: string, hostKey?: string) => void;
}

function sessionFrom(msg: ServerMessage, now: number): Session {
  const info = peerInfoOf(msg.peerInfo);
  return {
    ...(info.publicKey ? { peerKey: info.publicKey } : {}),
    sessionId: str(msg.sessionId),
    peerId: compactId(str(msg.peerId)),
    peerName: info.hostname ?? 'Remote PC',
    peerPlatform: info.platform ?? 'Unknown',
    startedAt: now,
    latencyMs: 0,
    bandwidthMbps: 0,
    fps: 0,
  };
}

/** Incoming request on the host: a recently accepted device gets in at once, else the dialog asks. */
export function handleIncomingConnection(msg: ServerMessage, deps: FrameDeps): void {
  const sessionId = str(msg.sessionId);
  const fromId = compactId(str(msg.fromId));
  const fromInfo = peerInfoOf(msg.fromInfo);
  if (!sessionId) return;
  if (fromId && isTrusted(readTrustedPeers(), fromId, deps.now(), fromInfo.publicKey)) {
    // Let in again with what its user granted it last in this run (only to watch after a restart).
    const app = deps.store.getState();
    app.grantRights(sessionId, fromId, app.grants.byPeer[fromId] ?? VIEW_ONLY);
    deps.toast.info('자동 수락', `${fromInfo.hostname ?? fromId} (5분 내 재접속)`);
    if (fromInfo.publicKey) identityStore.getState().acceptKey(sessionId, fromInfo.publicKey);
    deps.consent.accept(sessionId, fromId);
    deps.send({ type: 'connect_response', sessionId, accepted: true });
    return;
  }
  deps.store.getState().setIncomingRequest({ sessionId, fromId, fromInfo, receivedAt: deps.now() });
}

/** Viewer: false (the request withdrawn, the warning shown) when `key` is not the pinned key of `host`. */
function hostKeyHolds(host: string, key: unknown, deps: FrameDeps): boolean {
  if (!host || !isPublicKey(key) || !deps.hostKeyAllowed || deps.hostKeyAllowed(host, key)) return true;
  deps.send({ type: 'disconnect', sessionId: host });
  return false;
}

/**
 * The server says a session with this host is established: admitted only as this host's own
 * consent allows; anything else is ended at once, logged and shown to the host's user.
 */
export function admitHostSession(msg: ServerMessage, deps: FrameDeps): Admission | null {
  const admission = deps.consent.admit(msg, deps.store.getState().settings.allowUnattended);
  if (admission) return admission;
  const sessionId = str(msg.sessionId);
  console.warn('[consent] refused a session this host did not accept:', sessionId, 'with', str(msg.peerId));
  if (sessionId) deps.send({ type: 'disconnect', sessionId });
  deps.toast.warning('접속 거부', UNKNOWN_SESSION_TEXT);
  return null;
}

export function createServerMessageHandler(deps: FrameDeps): (msg: ServerMessage) => void {
  const { store, toast } = deps;
  const app = () => store.getState();

  return (msg) => {
    switch (msg.type) {
      case 'register_ok':
        // The id is bound to the signing key now: the older secret has done its one job.
        app().forgetDeviceKey();
        app().setServerConnected(true);
        toast.success('서버 연결됨', `ID: ${str(msg.id)}`);
        break;
      case 'server_disconnected':
        app().setServerConnected(false);
        // A pending request dies with the socket (the server forgets it): do not stay "connecting".
        app().dispatchSession({ type: 'request-failed' });
        // So does a running session: the server has ended it for the peer too, and nothing may go
        // on (video, input, clipboard) behind a screen that no longer shows it.
        if (app().currentSession || deps.rtc.role !== null) {
          deps.rtc.cleanup();
          app().dispatchSession({ type: 'ended', reason: 'server-lost' });
          toast.warning('연결 끊김', '서버 연결이 끊어져 세션을 종료했습니다');
          deps.navigate('/');
        }
        break;
      case 'incoming_connection':
        handleIncomingConnection(msg, deps);
        break;
      case 'connect_pending': {
        const host = identityStore.getState().requestedHost;
        if (!hostKeyHolds(host, msg.hostKey, deps)) break;
        app().dispatchSession({ type: 'request-sent' });
        toast.info('연결 요청 중...', '상대방 응답 대기');
        if (host) deps.showWaitingCode?.(host, isPublicKey(msg.hostKey) ? msg.hostKey : undefined);
        break;
      }
      case 'host_key': {
        // The key of a host on another node, named once its node was found.
        const host = identityStore.getState().requestedHost;
        if (app().session.phase !== 'requesting' || compactId(str(msg.hostId)) !== host || !isPublicKey(msg.hostKey))
          break;
        if (!hostKeyHolds(host, msg.hostKey, deps)) app().dispatchSession({ type: 'request-failed' });
        else deps.showWaitingCode?.(host, msg.hostKey);
        break;
      }
      case 'connect_accepted': {
        const session = sessionFrom(msg, deps.now());
        if (deps.hostKeyAllowed && !(session.peerKey && deps.hostKeyAllowed(session.peerId, session.peerKey))) {
          if (!session.peerKey) identityStore.getState().setWarning({ kind: 'refused', peerId: session.peerId });
          deps.send({ type: 'disconnect', sessionId: session.sessionId });
          app().dispatchSession({ type: 'request-failed' });
          break;
        }
        app().dispatchSession({ type: 'accepted', session });
        app().addRecentPeer({
          id: session.peerId,
          name: session.peerName,
          platform: session.peerPlatform,
          online: true,
          favorite: false,
        });
        deps.navigate('/viewer');
        break;
      }
      case 'connect_established': {
        const admission = admitHostSession(msg, deps);
        if (!admission) break;
        const found = sessionFrom(msg, deps.now());
        // An accepted session is bound to the viewer key its user saw, whatever the server says now.
        const accepted = identityStore.getState().acceptedKeys[found.sessionId];
        const session = admission === 'unattended' || !accepted ? found : { ...found, peerKey: accepted };
        app().dispatchSession({ type: 'established', session });
        if (msg.unattended === true) {
          toast.info('무인 접속', `${peerInfoOf(msg.peerInfo).hostname ?? session.peerId} 연결됨`);
        }
        // What the viewer may do: the unattended setting's choice, or what this device's user
        // granted in answering; a session granted nothing may only watch.
        const granted = app().takeGrantedRights(session.sessionId);
        const rights = admission === 'unattended' ? app().settings.unattendedRights : (granted ?? VIEW_ONLY);
        console.info('[RTC] connect_established → startSharing', session.peerId);
        // Unattended: the server's password check is no proof; the viewer proves it to this host.
        if (admission === 'unattended') deps.rtc.expectUnattendedProof(session.peerId);
        else deps.rtc.authorizeHostSession(session.peerId, rights);
        deps.rtc.startSharing(session.peerId, rights).catch((e: unknown) => {
          toast.error('화면 공유 실패', e instanceof Error ? e.message : String(e));
        });
        break;
      }
      case 'connect_rejected':
        app().dispatchSession({ type: 'request-failed' });
        toast.warning('거절됨', '상대방이 연결을 거절했습니다');
        break;
      case 'connect_timeout':
        app().dispatchSession({ type: 'request-failed' });
        toast.warning('시간 초과', '응답이 없습니다');
        break;
      case 'connect_error':
        app().dispatchSession({ type: 'request-failed' });
        toast.error('연결 실패', str(msg.error) || '상대방이 오프라인입니다');
        break;
      case 'peer_disconnected':
        deps.rtc.disconnect();
        app().dispatchSession({ type: 'ended', reason: 'peer' });
        toast.info('연결 종료됨', '상대방이 접속을 종료했습니다');
        deps.navigate('/');
        break;
      case 'chat_message':
        if (!fromCurrentPeer(msg, { sessionPeerId: app().currentSession?.peerId, rtcPeerId: deps.rtc.peerId })) break;
        app().addChatMessage({ sender: 'remote', text: str(msg.text), attachment: sanitizeAttachment(msg.attachment) });
        break;
      case 'input_event': {
        const session = app().currentSession;
        if (
          deps.rtc.role === 'host' &&
          session &&
          fromCurrentPeer(msg, { sessionPeerId: session.peerId, rtcPeerId: deps.rtc.peerId }) &&
          deps.rtc.rightsOf(session.peerId).control
        ) {
          deps.inject(msg);
        }
        break;
      }
      case 'error':
        // A refusal the signaling client retries by itself (the server was busy) is no news.
        if (typeof msg.retryAfterMs === 'number') break;
        toast.error('오류', str(msg.message));
        // Our id is bound to another device key (the key store was lost, or two devices drew the
        // same id): take a fresh id so this device can register again.
        if (msg.code === 'id_taken') deps.renewIdentity();
        break;
      default:
        break; // offers, answers and candidates belong to the RTC manager; unknown types change nothing
    }
  };
}
