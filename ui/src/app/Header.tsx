import { useEffect, useState } from 'preact/hooks';
import { Bug, Copy, Monitor } from 'lucide-preact';
import { APP_VERSION } from '../config';
import { useApp } from '../stores/useStore';
import { isShell } from '../lib/runtime';
import { clipboardBridge, invoke } from '../lib/platform';
import { compactId } from '../lib/format';

export function latencyClass(ms: number): string {
  if (ms < 40) return 'text-emerald-400 bg-emerald-500/10';
  if (ms < 100) return 'text-amber-400 bg-amber-500/10';
  return 'text-red-400 bg-red-500/10';
}

export function AppTile({ size = 28 }: { size?: number }) {
  return (
    <div
      class="flex shrink-0 items-center justify-center rounded-lg bg-gradient-to-br from-blue-500 to-blue-700 text-white shadow"
      style={{ width: size, height: size }}
    >
      <Monitor size={Math.round(size * 0.55)} />
    </div>
  );
}

export function Header() {
  const myId = useApp((s) => s.myId);
  const session = useApp((s) => s.currentSession);
  const online = useApp((s) => s.serverConnected);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return undefined;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);

  const copyId = async () => {
    await clipboardBridge.setText(compactId(myId));
    setCopied(true);
  };
  const openDevtools = () => {
    invoke('open_devtools').catch((e) => console.warn('[debug] open_devtools failed:', e));
  };

  return (
    <header class="drag-region flex h-12 shrink-0 items-center justify-between border-b border-slate-800 bg-slate-950 px-4">
      <div class="flex items-center gap-2.5">
        <AppTile />
        <span class="font-bold tracking-wide">Veltrun</span>
        <span class="rounded-md bg-slate-800 px-1.5 py-0.5 text-[10px] text-slate-400">{`v${APP_VERSION}`}</span>
      </div>
      <div class="no-drag flex items-center gap-2 text-xs">
        {isShell() && (
          <button
            class="flex items-center gap-1 rounded-md px-2 py-1 text-slate-400 hover:bg-slate-800"
            title="개발자 도구 — Console 로그 확인"
            onClick={openDevtools}
          >
            <Bug size={13} /> 디버그
          </button>
        )}
        {session && (
          <span
            data-testid="latency-pill"
            class={`rounded-full px-2 py-1 font-mono ${session.latencyMs > 0 ? latencyClass(session.latencyMs) : 'bg-slate-800 text-slate-400'}`}
            title={`지연 ${session.latencyMs}ms · ${session.fps}fps · ${session.bandwidthMbps.toFixed(1)}Mbps`}
          >
            {session.latencyMs > 0 ? `${session.latencyMs}ms` : '—'}
          </span>
        )}
        <button
          data-testid="header-id"
          class="flex items-center gap-1.5 rounded-md bg-slate-900 px-2 py-1 font-mono text-slate-300 hover:bg-slate-800"
          title="내 ID 복사"
          onClick={copyId}
        >
          <Copy size={12} />
          {copied ? '복사됨' : myId}
        </button>
        <span
          data-testid="server-pill"
          class={`flex items-center gap-1.5 rounded-full px-2 py-1 ${online ? 'bg-emerald-500/10 text-emerald-400' : 'bg-slate-800 text-slate-400'}`}
        >
          <span
            class={`h-1.5 w-1.5 rounded-full ${online ? 'bg-emerald-400 shadow-[0_0_6px_#34d399]' : 'bg-slate-500'}`}
          />
          {online ? '온라인' : '오프라인'}
        </span>
      </div>
    </header>
  );
}
