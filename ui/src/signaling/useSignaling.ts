// Screens' access to the signaling client. With a handler it subscribes for the caller's lifetime
// (always calling the latest handler); it (re)connects whenever the own id or the effective
// password changes.
import { useEffect, useRef } from 'preact/hooks';
import { signalingClient } from '../app/services';
import { appStore, effectivePassword } from '../stores/appStore';
import { useApp } from '../stores/useStore';
import { compactId } from '../lib/format';
import type { Attachment } from '../stores/types';
import type { SignalingHandler } from './client';
import type { ClientMessage } from './protocol';

export function signalingActions(client = signalingClient) {
  const myId = () => compactId(appStore.getState().myId);
  return {
    send: (message: ClientMessage | Record<string, unknown>) => client.send(message),
    requestConnection: (targetId: string, password?: string) =>
      client.send({ type: 'connect_request', fromId: myId(), toId: compactId(targetId), password: password ?? '' }),
    respondToConnection: (sessionId: string, accepted: boolean) =>
      client.send({ type: 'connect_response', sessionId, accepted }),
    sendChatMessage: (targetId: string, text: string, attachment?: Attachment) =>
      client.send({
        type: 'chat_message', targetId: compactId(targetId), text,
        ...(attachment ? { attachment } : {}), timestamp: new Date().toISOString(),
      }),
    sendFileChunk: (targetId: string, transferId: string, seq: number, data: string, total: number) =>
      client.send({ type: 'file_chunk', targetId: compactId(targetId), transferId, seq, data, total }),
    disconnectSession: (sessionId: string) => client.send({ type: 'disconnect', sessionId }),
    get isConnected() {
      return client.isConnected;
    },
  };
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
  const password = useApp((s) => effectivePassword(s.settings));
  useEffect(() => {
    if (myId) signalingClient.connect(compactId(myId), password);
  }, [myId, password]);

  return signalingActions();
}
