import { lazy, Suspense } from 'preact/compat';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { appStore } from '../stores/appStore';
import { toast } from '../stores/notificationStore';
import { useApp, useStoreSlice } from '../stores/useStore';
import { selectRights } from '../rtc/sessionStore';
import { useSignaling } from '../signaling/useSignaling';
import { invoke, listen, notifier } from '../lib/platform';
import { forgetTrustedPeer } from '../lib/trustedPeers';
import { isShell } from '../lib/runtime';
import { checkForUpdate, updateToastText } from '../lib/updateCheck';
import { deviceIdentity, rtcManager, signalingClient } from './services';
import { hostKeyAllowed, showWaitingCode } from './identityGuard';
import { IdentityWarningDialog } from './IdentityWarningDialog';
import { createServerMessageHandler } from './serverMessages';
import { hostConsent } from './hostConsent';
import { createRtcEventHandler } from './rtcEvents';
import { OverlayDriver } from './overlayDriver';
import { navigate, useRoute } from './router';
import { Header } from './Header';
import { Sidebar, type ChatPreview } from './Sidebar';
import { Toasts } from './Toasts';
import { RequestDialog } from './RequestDialog';
import { FileOfferDialog } from './FileOfferDialog';
import { HostBanner } from './HostBanner';
import { endSessionByHost } from './sessionControl';
import { guardSession } from './sessionGuard';
import { isShownAs } from '../stores/sessionMachine';
import { Home } from '../screens/Home';

const Settings = lazy(() => import('../screens/Settings'));
const AddressBook = lazy(() => import('../screens/AddressBook'));
const Viewer = lazy(() => import('../screens/Viewer'));
const ChatView = lazy(() => import('../screens/Chat'));

const UPDATE_CHECK_DELAY_MS = 5000;
const PREVIEW_MS = 5000;

function hideSplash() {
  const splash = document.getElementById('boot-splash');
  if (!splash) return;
  splash.classList.add('hide');
  setTimeout(() => splash.remove(), 260);
}

function ScreenPlaceholder() {
  return <div class="fixed inset-0 z-50 bg-black" />;
}

export function App() {
  const route = useRoute();
  const machine = useApp((s) => s.session);
  const session = machine.session;
  const reconnecting = machine.phase === 'reconnecting';
  const chatMessages = useApp((s) => s.chatMessages);
  const rights = useStoreSlice(rtcManager.store, selectRights);
  const [chatOpen, setChatOpen] = useState(false);
  const [unread, setUnread] = useState(0);
  const [preview, setPreview] = useState<ChatPreview | null>(null);

  const handler = useMemo(
    () =>
      createServerMessageHandler({
        store: appStore,
        toast,
        rtc: rtcManager,
        send: (m) => signalingClient.send(m),
        navigate,
        inject: (e) => rtcManager.receiveInput(e as Record<string, unknown>),
        now: () => Date.now(),
        renewIdentity: () => appStore.getState().renewDeviceId(),
        hostKeyAllowed: (hostId, key) => hostKeyAllowed(appStore, hostId, key),
        showWaitingCode: (hostId, key) => void showWaitingCode(appStore, hostId, key, deviceIdentity),
        consent: hostConsent,
      }),
    [],
  );
  const signaling = useSignaling(handler);

  // The host's user ends the session: banner button, the overlay's stop button, the shortcut.
  const endByHost = () =>
    endSessionByHost({
      store: appStore,
      rtc: rtcManager,
      send: (m) => signalingClient.send(m),
      navigate,
      forgetPeer: forgetTrustedPeer,
    });
  useEffect(() => {
    if (!isShell()) return undefined;
    let off: (() => void) | null = null;
    let gone = false;
    void listen('host-stop-requested', () => {
      if (!isShownAs(appStore.getState().session, 'host')) return;
      console.info('[RTC] the host asked to end the session');
      endByHost();
    }).then((f) => {
      if (gone) f?.();
      else off = f;
    });
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  useEffect(() => {
    hideSplash();
    performance.mark?.('veltrun:interactive');
    const offRtc = rtcManager.onEvent(
      createRtcEventHandler({
        store: appStore,
        toast,
        navigate,
        notify: (t, m) => void notifier.send(t, m),
      }),
    );
    const offGuard = guardSession(appStore, rtcManager);
    const updateTimer = setTimeout(async () => {
      const notice = await checkForUpdate(Date.now());
      if (notice) {
        const { title, message } = updateToastText(notice);
        toast.info(title, message);
      }
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      offRtc();
      offGuard();
      clearTimeout(updateTimer);
    };
  }, []);

  // Session overlay of the desktop shell.
  const overlay = useMemo(
    () =>
      isShell()
        ? new OverlayDriver({
            invoke: (c, a) => invoke(c, a),
            lowLatency: () => rtcManager.lowLatRendering,
            now: () => Date.now(),
          })
        : null,
    [],
  );
  useEffect(() => overlay?.update(machine), [machine]);
  useEffect(() => () => overlay?.dispose(), []);

  // The viewer screen shows only the session this device views.
  const viewing = isShownAs(machine, 'viewer');
  useEffect(() => {
    if (route === '/viewer' && !viewing) navigate('/');
  }, [route, viewing]);

  // The chat view closes itself when the session ends.
  useEffect(() => {
    if (!session) {
      setChatOpen(false);
      setUnread(0);
      setPreview(null);
    }
  }, [session]);

  // Unread remote messages while the chat view is off.
  const seen = useRef(chatMessages.length);
  useEffect(() => {
    const fresh = chatMessages.slice(seen.current).filter((m) => m.sender === 'remote');
    seen.current = chatMessages.length;
    if (chatOpen || fresh.length === 0) return;
    const last = fresh[fresh.length - 1];
    setUnread((n) => n + fresh.length);
    const text = last.attachment
      ? last.attachment.kind === 'image'
        ? '📷 이미지'
        : `📎 ${last.attachment.name}`
      : last.text;
    setPreview({ name: appStore.getState().currentSession?.peerName ?? '', text });
  }, [chatMessages]);
  useEffect(() => {
    if (!preview) return undefined;
    const t = setTimeout(() => setPreview(null), PREVIEW_MS);
    return () => clearTimeout(t);
  }, [preview]);

  const toggleChat = (open: boolean) => {
    setChatOpen(open);
    if (open) {
      setUnread(0);
      setPreview(null);
    }
  };

  const respond = (sessionId: string, accepted: boolean) => signaling.respondToConnection(sessionId, accepted);

  let main;
  if (chatOpen && session) main = <ChatView />;
  else if (route === '/settings') main = <Settings />;
  else if (route === '/address-book') main = <AddressBook />;
  else main = <Home />;

  return (
    <>
      {route === '/viewer' && viewing ? (
        <Suspense fallback={<ScreenPlaceholder />}>
          <Viewer />
        </Suspense>
      ) : (
        <div class="flex h-full flex-col">
          {session && isShownAs(machine, 'host') && (
            <HostBanner
              session={session}
              reconnecting={reconnecting}
              onEnd={endByHost}
              rights={rights}
              onRights={(r) => rtcManager.setHostRights(r)}
            />
          )}
          <Header />
          <div class="flex min-h-0 flex-1">
            <Sidebar
              route={route}
              chatOpen={chatOpen && !!session}
              onChatToggle={toggleChat}
              unread={unread}
              preview={preview}
            />
            <main class="min-w-0 flex-1 overflow-y-auto">
              <Suspense fallback={<ScreenPlaceholder />}>{main}</Suspense>
            </main>
          </div>
        </div>
      )}
      <Toasts />
      <RequestDialog respond={respond} />
      <IdentityWarningDialog />
      <FileOfferDialog rtc={rtcManager} />
    </>
  );
}
