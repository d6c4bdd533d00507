// The viewer screen. This is its frame (end of session, waiting state); the remote picture,
// input capture, chat and file panels are added by the viewer work.
import { Loader2, PhoneOff } from 'lucide-preact';
import { appStore } from '../stores/appStore';
import { useApp } from '../stores/useStore';
import { useWebRTC } from '../rtc/useWebRTC';
import { useSignaling } from '../signaling/useSignaling';
import { navigate } from '../app/router';

export default function Viewer() {
  const session = useApp((s) => s.currentSession);
  const rtc = useWebRTC();
  const { disconnectSession } = useSignaling();

  const end = () => {
    rtc.disconnect();
    const s = appStore.getState().currentSession;
    if (s) disconnectSession(s.sessionId);
    appStore.getState().setConnectionStatus('disconnected');
    appStore.getState().setCurrentSession(null);
    navigate('/');
  };

  return (
    <div class="fixed inset-0 flex flex-col bg-black" data-testid="viewer">
      <div class="flex h-11 items-center gap-3 border-b border-slate-900 bg-slate-950/90 px-3 text-sm">
        <button class="rounded-md p-1.5 text-red-400 hover:bg-red-500/10" title="접속 종료" onClick={end}>
          <PhoneOff size={16} />
        </button>
        <span class={`h-2 w-2 rounded-full ${rtc.hasStream ? 'bg-emerald-400' : 'bg-amber-400'}`} />
        <span class="font-medium">{session?.peerName ?? '원격 접속'}</span>
        <div class="flex-1" />
        <button class="rounded-md bg-red-600 px-3 py-1 text-xs text-white hover:bg-red-500" onClick={end}>
          종료
        </button>
      </div>
      <div class="flex flex-1 items-center justify-center">
        <div class="text-center">
          <Loader2 size={32} class="mx-auto animate-spin text-blue-400" />
          <div class="mt-3 font-medium">원격 화면 연결 중...</div>
          <div class="text-sm text-slate-500">상대방 화면을 불러오고 있습니다</div>
          <div class="mt-2 font-mono text-xs text-slate-600">{`WebRTC: ${rtc.rtcState}`}</div>
        </div>
      </div>
    </div>
  );
}
