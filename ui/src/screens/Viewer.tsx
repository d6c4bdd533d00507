// The viewer screen: the remote picture (RTP video or the low-latency canvas) with input capture,
// the top bar (session, chat, files, monitors, quality, fit mode, full screen, statistics) and
// the chat and file side panels.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Expand, FileUp, Loader2, MessageSquare, PhoneOff, Shrink } from 'lucide-preact';
import { appStore } from '../stores/appStore';
import { useApp } from '../stores/useStore';
import { useWebRTC } from '../rtc/useWebRTC';
import { useSignaling } from '../signaling/useSignaling';
import { navigate } from '../app/router';
import { formatElapsed, unreadBadge } from '../lib/format';
import { KEYS, readKey, writeKey } from '../lib/storage';
import type { Quality } from '../stores/types';
import { InputCapture, monitorHotkey } from './viewer/inputCapture';
import { ChatPanel } from './viewer/ChatPanel';
import { FilePanel, sendFiles } from './viewer/FilePanel';
import { RightsBadge } from './viewer/RightsBadge';
import { NOT_GRANTED_TEXT } from '../rtc/sessionRights';

type FitMode = 'contain' | 'cover' | 'fill';
const FIT_NEXT: Record<FitMode, FitMode> = { contain: 'cover', cover: 'fill', fill: 'contain' };
const FIT_LABEL: Record<FitMode, string> = { contain: '맞춤', cover: '채움', fill: '늘림' };
const VIEWER_QUALITY: [Quality, string][] = [
  ['auto', '자동'],
  ['high', '고화질'],
  ['medium', '중간'],
  ['low', '저화질'],
];
const PREVIEW_MS = 4000;
const MONITOR_LIST_DELAY_MS = 2000;

export function readFitMode(): FitMode {
  const v = readKey(KEYS.fitMode);
  return v === 'cover' || v === 'fill' ? v : 'contain';
}

function latencyClass(ms: number): string {
  if (ms < 50) return 'text-emerald-400';
  if (ms < 100) return 'text-amber-400';
  return 'text-red-400';
}

/** Element style for a fit mode; in "contain" the element box is the picture itself. */
function fitStyle(mode: FitMode, w: number, h: number): Record<string, string> {
  if (mode === 'cover') return { width: '100%', height: '100%', objectFit: 'cover' };
  if (mode === 'fill') return { width: '100%', height: '100%', objectFit: 'fill' };
  if (!w || !h) return { maxWidth: '100%', maxHeight: '100%' };
  return { aspectRatio: `${w} / ${h}`, width: `min(100cqw, calc(100cqh * ${w} / ${h}))`, height: 'auto' };
}

export default function Viewer() {
  const session = useApp((s) => s.currentSession);
  const reconnecting = useApp((s) => s.connectionStatus === 'reconnecting');
  const chatMessages = useApp((s) => s.chatMessages);
  const rtc = useWebRTC();
  const { disconnectSession } = useSignaling();
  const [panel, setPanel] = useState<'chat' | 'files' | null>(null);
  const [fit, setFit] = useState<FitMode>(readFitMode);
  const [quality, setQualityState] = useState<Quality>(() => appStore.getState().settings.displayQuality);
  const [selectedMonitor, setSelectedMonitor] = useState(0);
  const [now, setNow] = useState(Date.now());
  const [unread, setUnread] = useState(0);
  const [preview, setPreview] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const [fullscreen, setFullscreen] = useState(false);
  const [videoSize, setVideoSize] = useState<[number, number]>([0, 0]);
  const videoRef = useRef<HTMLVideoElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const areaRef = useRef<HTMLDivElement>(null);

  const rendering = rtc.lowLatRendering;
  const renderingRef = useRef(rendering);
  renderingRef.current = rendering;
  const capture = useMemo(
    () =>
      new InputCapture({ element: () => (renderingRef.current ? canvasRef.current : videoRef.current) }, (e) =>
        rtc.manager.sendInput(e),
      ),
    [],
  );
  useEffect(() => () => capture.dispose(), [capture]);

  useEffect(() => {
    rtc.bindVideo(videoRef.current);
    rtc.bindCanvas(canvasRef.current);
    return () => {
      rtc.bindVideo(null);
    };
  }, []);

  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);

  // The host's monitor list, asked for shortly after the connection is up.
  useEffect(() => {
    if (!rtc.isConnected) return undefined;
    const t = setTimeout(() => rtc.requestMonitorList(), MONITOR_LIST_DELAY_MS);
    return () => clearTimeout(t);
  }, [rtc.isConnected]);

  // Unread remote chat messages while the chat panel is closed.
  const seen = useRef(chatMessages.length);
  useEffect(() => {
    const fresh = chatMessages.slice(seen.current).filter((m) => m.sender === 'remote');
    seen.current = chatMessages.length;
    if (panel === 'chat' || fresh.length === 0) return;
    setUnread((n) => n + fresh.length);
    setPreview(fresh[fresh.length - 1].text);
  }, [chatMessages]);
  useEffect(() => {
    if (preview === null) return undefined;
    const t = setTimeout(() => setPreview(null), PREVIEW_MS);
    return () => clearTimeout(t);
  }, [preview]);

  // Ctrl+Alt+digit switches monitors; the keys still reach the host as ordinary keys.
  const monitorCount = rtc.monitors.length;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const index = monitorHotkey(e, monitorCount);
      if (index === null) return;
      e.preventDefault();
      rtc.requestMonitorSwitch(index);
      setSelectedMonitor(index);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [monitorCount]);

  useEffect(() => {
    const onChange = () => setFullscreen(!!document.fullscreenElement);
    document.addEventListener('fullscreenchange', onChange);
    return () => document.removeEventListener('fullscreenchange', onChange);
  }, []);

  const end = () => {
    rtc.disconnect();
    const s = appStore.getState().currentSession;
    if (s) disconnectSession(s.sessionId);
    appStore.getState().dispatchSession({ type: 'ended', reason: 'local' });
    navigate('/');
  };

  const togglePanel = (p: 'chat' | 'files') => {
    const next = panel === p ? null : p;
    setPanel(next);
    if (next === 'chat') {
      setUnread(0);
      setPreview(null);
    }
  };

  const cycleFit = () => {
    const next = FIT_NEXT[fit];
    setFit(next);
    writeKey(KEYS.fitMode, next);
  };

  const toggleFullscreen = () => {
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
    else void document.documentElement.requestFullscreen?.().catch(() => {});
  };

  // What the host granted (everything while it said nothing): without control the picture takes
  // no input and shows the local cursor; without files nothing is dropped on it.
  const canControl = rtc.rights?.control ?? true;
  const canSendFiles = rtc.rights?.files ?? true;
  const pictureHandlers = {
    onPointerDown: (e: PointerEvent) => {
      areaRef.current?.focus();
      capture.pointerDown(e);
    },
    onPointerUp: (e: PointerEvent) => capture.pointerUp(e),
    onPointerMove: (e: PointerEvent) => capture.pointerMove(e),
    onWheel: (e: WheelEvent) => capture.wheel(e),
    onContextMenu: (e: Event) => e.preventDefault(),
    onClick: () => areaRef.current?.focus(),
  };

  const pictureInput = canControl ? pictureHandlers : { onContextMenu: pictureHandlers.onContextMenu };
  const pictureCursor = canControl ? 'cursor-none' : 'cursor-not-allowed';
  const connected = rtc.isConnected;
  const latency = session?.latencyMs ?? 0;
  const showSpinner = !rtc.hasStream && !rtc.lowLatencyActive;
  const btn = 'flex items-center gap-1 rounded-md px-2 py-1 text-xs hover:bg-slate-800';

  return (
    <div class="fixed inset-0 flex flex-col bg-black text-slate-100" data-testid="viewer">
      <div class="flex h-11 shrink-0 items-center gap-2 border-b border-slate-900 bg-slate-950/90 px-3 text-sm">
        <button class="rounded-md p-1.5 text-red-400 hover:bg-red-500/10" title="접속 종료" onClick={end}>
          <PhoneOff size={16} />
        </button>
        <span
          data-testid="viewer-status"
          class={`h-2 w-2 rounded-full ${rtc.hasStream ? 'bg-emerald-400' : 'bg-amber-400'}`}
        />
        <span class="font-medium">{session?.peerName ?? '원격 접속'}</span>
        <span class="font-mono text-xs text-slate-500" data-testid="elapsed">
          {formatElapsed(session ? now - session.startedAt : 0)}
        </span>
        <div class="relative">
          <button class={`${btn} ${panel === 'chat' ? 'bg-slate-800' : ''}`} onClick={() => togglePanel('chat')}>
            <MessageSquare size={14} /> 채팅
            {unread > 0 && (
              <span data-testid="viewer-unread" class="rounded-full bg-red-500 px-1.5 text-[10px] text-white">
                {unreadBadge(unread)}
              </span>
            )}
          </button>
          {preview !== null && panel !== 'chat' && (
            <div
              data-testid="viewer-chat-preview"
              class="absolute left-0 top-9 z-20 w-56 rounded-lg bg-slate-800 p-2 text-xs shadow-lg"
            >
              <div class="text-slate-400">새 메시지</div>
              <div class="truncate">{preview}</div>
            </div>
          )}
        </div>
        <button class={`${btn} ${panel === 'files' ? 'bg-slate-800' : ''}`} onClick={() => togglePanel('files')}>
          <FileUp size={14} /> 파일
        </button>
        <RightsBadge rights={rtc.rights} />
        {rtc.monitors.length > 1 && (
          <div class="flex gap-1">
            {rtc.monitors.map((m, i) => (
              <button
                key={i}
                data-testid="monitor-btn"
                title={`${m.name} (${m.width}x${m.height})`}
                class={`h-6 w-6 rounded text-xs ${selectedMonitor === i ? 'bg-blue-600 text-white' : 'bg-slate-800 hover:bg-slate-700'}`}
                onClick={() => {
                  setSelectedMonitor(i);
                  rtc.requestMonitorSwitch(i);
                }}
              >
                {i + 1}
              </button>
            ))}
          </div>
        )}
        <select
          data-testid="viewer-quality"
          class="rounded-md border border-slate-700 bg-slate-950 px-2 py-0.5 text-xs"
          value={quality}
          onChange={(e) => {
            const q = (e.target as HTMLSelectElement).value as Quality;
            setQualityState(q);
            rtc.setQuality(q);
          }}
        >
          {VIEWER_QUALITY.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
        <button data-testid="fit-mode" class={btn} title="화면 표시 모드 (맞춤 → 채움 → 늘림)" onClick={cycleFit}>
          {FIT_LABEL[fit]}
        </button>
        <button class={btn} title="전체화면" onClick={toggleFullscreen}>
          {fullscreen ? <Shrink size={14} /> : <Expand size={14} />}
        </button>
        <div class="flex-1" />
        {connected && (
          <>
            <span
              data-testid="stat-latency"
              class={`font-mono text-xs ${latencyClass(latency)}`}
              title="round-trip 지연"
            >{`${latency}ms`}</span>
            <span
              data-testid="stat-fps"
              class="font-mono text-xs text-slate-300"
              title="초당 프레임"
            >{`${session?.fps ?? 0}fps`}</span>
            {(session?.bandwidthMbps ?? 0) > 0 && (
              <span
                data-testid="stat-mbps"
                class="font-mono text-xs text-slate-300"
                title="현재 대역폭 (적응 비트레이트)"
              >
                {`${(session?.bandwidthMbps ?? 0).toFixed(1)}Mbps`}
              </span>
            )}
          </>
        )}
        <span
          data-testid="dc-state"
          class={`font-mono text-xs ${rtc.dcState === 'open' ? 'text-emerald-400' : 'text-amber-400'}`}
        >
          {`DC: ${rtc.dcState}`}
        </span>
        <button class="rounded-md bg-red-600 px-3 py-1 text-xs text-white hover:bg-red-500" onClick={end}>
          종료
        </button>
      </div>
      <div class="flex min-h-0 flex-1">
        <div
          ref={areaRef}
          data-testid="media-area"
          tabIndex={0}
          class="relative flex min-w-0 flex-1 items-center justify-center overflow-hidden outline-none"
          style={{ containerType: 'size' }}
          title={canControl ? undefined : NOT_GRANTED_TEXT}
          onKeyDown={(e) => canControl && capture.key(e, true)}
          onKeyUp={(e) => canControl && capture.key(e, false)}
          onContextMenu={(e) => e.preventDefault()}
          onDragOver={(e) => {
            if (!canSendFiles || !e.dataTransfer?.types.includes('Files')) return;
            e.preventDefault();
            setDragging(true);
          }}
          onDragLeave={() => setDragging(false)}
          onDrop={(e) => {
            e.preventDefault();
            setDragging(false);
            if (!canSendFiles) return;
            const files = Array.from(e.dataTransfer?.files ?? []);
            void sendFiles(rtc.manager, files, true);
          }}
        >
          <video
            ref={videoRef}
            data-testid="remote-video"
            autoplay
            playsInline
            muted
            disablePictureInPicture
            controlsList="nodownload nofullscreen noremoteplayback"
            class={`block ${pictureCursor} bg-black`}
            style={{
              ...fitStyle(fit, videoSize[0], videoSize[1]),
              display: rtc.hasStream && !rendering ? 'block' : 'none',
            }}
            onLoadedMetadata={(e) => {
              const v = e.target as HTMLVideoElement;
              setVideoSize([v.videoWidth, v.videoHeight]);
            }}
            onResize={(e) => {
              const v = e.target as HTMLVideoElement;
              setVideoSize([v.videoWidth, v.videoHeight]);
            }}
            {...pictureInput}
          />
          <canvas
            ref={canvasRef}
            data-testid="lowlat-canvas"
            class={`block ${pictureCursor} bg-black`}
            style={{
              ...fitStyle(fit, canvasRef.current?.width ?? 0, canvasRef.current?.height ?? 0),
              display: rendering ? 'block' : 'none',
            }}
            {...pictureInput}
          />
          {reconnecting && (
            <div
              data-testid="reconnecting"
              role="status"
              class="absolute inset-x-0 top-0 z-10 flex items-center justify-center gap-2 bg-amber-500/90 py-1.5 text-sm font-medium text-black"
            >
              <Loader2 size={14} class="animate-spin" /> 연결이 끊겼습니다 — 재연결 중...
            </div>
          )}
          {showSpinner && (
            <div class="absolute inset-0 flex items-center justify-center bg-black">
              <div class="text-center">
                <Loader2 size={32} class="mx-auto animate-spin text-blue-400" />
                <div class="mt-3 font-medium">원격 화면 연결 중...</div>
                <div class="text-sm text-slate-500">상대방 화면을 불러오고 있습니다</div>
                <div class="mt-2 font-mono text-xs text-slate-600">{`WebRTC: ${rtc.rtcState}`}</div>
              </div>
            </div>
          )}
          {dragging && (
            <div
              data-testid="drop-zone"
              class="pointer-events-none absolute inset-4 flex flex-col items-center justify-center rounded-2xl border-2 border-dashed border-blue-400 bg-blue-500/10"
            >
              <div class="font-medium">파일을 떨어뜨려 전송</div>
              <div class="text-xs text-slate-400">여러 파일 가능</div>
            </div>
          )}
        </div>
        {panel && (
          <div class="w-[320px] shrink-0 border-l border-slate-800 bg-slate-950">
            {panel === 'chat' ? (
              <ChatPanel onClose={() => setPanel(null)} />
            ) : (
              <FilePanel rtc={rtc.manager} allowed={canSendFiles} onClose={() => setPanel(null)} />
            )}
          </div>
        )}
      </div>
    </div>
  );
}
