// What the application frame does with the RTC manager's events.
import type { StoreApi } from 'zustand/vanilla';
import type { AppState } from '../stores/appStore';
import type { toast as toastApi } from '../stores/notificationStore';
import type { RtcEventHandler } from '../rtc/types';

export interface RtcFrameDeps {
  store: StoreApi<AppState>;
  toast: typeof toastApi;
  navigate: (route: string) => void;
  notify: (title: string, message: string) => void;
}

const FILE_EVENTS: Record<string, (p: { name?: string }) => [string, string]> = {
  'file-receiving': (p) => ['파일 수신 시작', p.name ?? ''],
  'file-received': (p) => ['파일 수신 완료', `${p.name ?? ''} — Ctrl+V로 붙여넣기`],
  'file-sending': (p) => ['파일 전송 시작', p.name ?? ''],
  'file-sent': (p) => ['파일 전송 완료', p.name ?? ''],
};

export function createRtcEventHandler(deps: RtcFrameDeps): RtcEventHandler {
  const app = () => deps.store.getState();
  return (event, payload) => {
    switch (event) {
      case 'connected':
        app().dispatchSession({ type: 'media-connected' });
        deps.toast.success('P2P 연결됨', '화면 전송 중');
        break;
      case 'connection-lost':
        // The session stays on screen, marked as reconnecting, until it comes back or is given up.
        deps.toast.warning('연결 끊김', String(payload?.reason ?? ''));
        app().dispatchSession({ type: 'media-lost' });
        break;
      case 'disconnected':
        deps.toast.warning('연결 끊김', String(payload?.reason ?? ''));
        app().dispatchSession({ type: 'ended', reason: 'connection-lost' });
        deps.navigate('/');
        break;
      case 'reconnecting':
        deps.toast.info('재연결 중...', `시도 ${payload?.attempt ?? ''}/3`);
        break;
      case 'stats':
        if (payload && typeof payload === 'object') app().updateSessionStats(payload);
        break;
      case 'file-failed': {
        const p = payload ?? {};
        deps.toast.info('전송 실패', `${p.name ?? ''}: ${p.error ?? ''}`);
        break;
      }
      case 'input-unavailable':
        deps.toast.warning('원격 조작 불가', '이 데스크톱은 원격 마우스·키보드 입력을 허용하지 않아 화면만 공유됩니다');
        break;
      case 'proof-failed':
        deps.toast.warning('무인 접속 거부', String(payload?.reason ?? ''));
        break;
      case 'sharing-stopped':
        deps.toast.info('화면 공유 종료', '호스트가 공유를 중단했습니다');
        app().dispatchSession({ type: 'ended', reason: 'sharing-stopped' });
        break;
      default: {
        const fileEvent = FILE_EVENTS[event];
        if (fileEvent) {
          const [title, message] = fileEvent(payload ?? {});
          deps.toast.info(title, message);
          deps.notify(title, message);
        }
      }
    }
  };
}
