// Screens' access to the signaling client. With a handler it subscribes for the caller's lifetime
// (always calling the latest handler); it (re)connects whenever the own id or the effective
// password changes, a password being typed once the typing pauses.
import { useEffect, useRef, useState } from 'preact/hooks';
import { rtcManager, signalingClient } from '../app/services';
import { serverPassword } from '../lib/passwordProof';
import { appStore, effectivePassword } from '../stores/appStore';
import { useApp } from '../stores/useStore';
import { identityStore } from '../stores/identityStore';
import { compactId } from '../lib/format';
import type { Attachment } from '../stores/types';
import type { SignalingHandler } from './client';
import type { ClientMessage } from './protocol';

export function signalingActions(
  client = signalingClient,
  rtc: Pick<typeof rtcManager, 'rememberPassword'> = rtcManager,
) {
  const myId = () => compactId(appStore.getState().myId);
  return {
    send: (message: ClientMessage | Record<string, unknown>) => client.send(message),
    /** The server hears a value derived from the password; the host is later shown the password itself. */
    requestConnection: async (targetId: string, password?: string) => {
      const toId = compactId(targetId);
      identityStore.getState().setRequestedHost(toId);
      rtc.rememberPassword(toId, password ?? '');
      const derived = await serverPassword(password ?? '', toId);
      client.send({ type: 'connect_request', fromId: myId(), toId, password: derived });
    },
    respondToConnection: (sessionId: string, accepted: boolean) =>
      client.send({ type: 'connect_response', sessionId, accepted }),
    sendChatMessage: (targetId: string, text: string, attachment?: Attachment) =>
      client.send({
        type: 'chat_message',
        targetId: compactId(targetId),
        text,
        ...(attachment ? { attachment } : {}),
        timestamp: new Date().toISOString(),
      }),
    sendFileChunk: (targetId: string, transferId: string, seq: number, data: string, total: number) =>
      client.send({ type: 'file_chunk', targetId: compactId(targetId), transferId, seq, data, total }),
    disconnectSession: (sessionId: string) => client.send({ type: 'disconnect', sessionId }),
    get isConnected() {
      return client.isConnected;
    },
  };
}

/** How long typing must pause before a new unattended password is registered. */
export const PASSWORD_SETTLE_MS = 800;

/**
 * The password to register: a changed one once it has stayed the same for PASSWORD_SETTLE_MS (one
 * registration per edit, not per key); switching unattended access off takes effect at once.
 */
function useSettledPassword(password: string, immediate: boolean): string {
  const [settled, setSettled] = useState(password);
  useEffect(() => {
    if (immediate) {
      setSettled(password);
      return undefined;
    }
    const timer = setTimeout(() => setSettled(password), PASSWORD_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [password, immediate]);
  return settled;
}

export function useSignaling(handler?: SignalingHandler) {
  const latest = useRef(handler);
  latest.current = handler;
  const hasHandler = handler !== undefined;

  useEffect(() => {
    if (!hasHandler) return undefined;
    return signalingClient.subscribe((m) => latest.current?.(m));
  }, [hasHandler]);

  const myId = useApp((s) => s.myId);
  const allowed = useApp((s) => s.settings.allowUnattended);
  const password = useSettledPassword(
    useApp((s) => effectivePassword(s.settings)),
    !allowed,
  );
  useEffect(() => {
    if (!myId) return undefined;
    // The server keeps only what it can check against guessing, never the password itself.
    let current = true;
    const id = compactId(myId);
    void serverPassword(password, id).then((derived) => {
      if (current) signalingClient.connect(id, derived);
    });
    return () => {
      current = false;
    };
  }, [myId, password]);

  return signalingActions();
}
