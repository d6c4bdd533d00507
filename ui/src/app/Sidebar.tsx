import { BookUser, Download, Lock, MessageSquare, MonitorSmartphone, Settings, Wifi, WifiOff } from 'lucide-preact';
import { APP_VERSION, DOWNLOAD_SITE, hostOf } from '../config';
import { useApp } from '../stores/useStore';
import { isShell } from '../lib/runtime';
import { openExternal } from '../lib/platform';
import { unreadBadge } from '../lib/format';
import { navigate, type Route } from './router';

export interface ChatPreview {
  name: string;
  text: string;
}

export type SidebarProps = {
  route: Route;
  chatOpen: boolean;
  onChatToggle: (open: boolean) => void;
  unread: number;
  preview: ChatPreview | null;
};

const MENU: { label: string; route: Route; icon: typeof Settings }[] = [
  { label: '원격 제어', route: '/', icon: MonitorSmartphone },
  { label: '주소록', route: '/address-book', icon: BookUser },
  { label: '설정', route: '/settings', icon: Settings },
];

export function Sidebar({ route, chatOpen, onChatToggle, unread, preview }: SidebarProps) {
  const serverConnected = useApp((s) => s.serverConnected);
  const status = useApp((s) => s.connectionStatus);
  const session = useApp((s) => s.currentSession);

  return (
    <aside class="flex w-[230px] shrink-0 flex-col border-r border-slate-800 bg-slate-950 p-3">
      <div class="rounded-xl border border-slate-800 bg-slate-900/60 p-3" data-testid="status-card">
        <div class="flex items-center gap-2.5">
          <div
            class={`flex h-8 w-8 items-center justify-center rounded-lg ${serverConnected ? 'bg-emerald-500/15 text-emerald-400' : 'bg-slate-800 text-slate-500'}`}
          >
            {serverConnected ? <Wifi size={16} /> : <WifiOff size={16} />}
          </div>
          <div class="min-w-0">
            <div class="text-sm font-semibold">
              {serverConnected
                ? status === 'connected'
                  ? '원격 접속 중'
                  : status === 'reconnecting'
                    ? '재연결 중'
                    : '서버 연결됨'
                : '서버 연결 중'}
            </div>
            <div class="text-[11px] text-slate-500">{serverConnected ? '시그널링 wss' : '잠시만 기다려주세요'}</div>
          </div>
        </div>
        {session && (
          <div class="mt-2 flex items-center gap-1.5 truncate text-xs text-slate-300">
            <span class="h-1.5 w-1.5 rounded-full bg-emerald-400" />
            {session.peerName}
          </div>
        )}
        <div class="mt-2 flex items-center gap-1 text-[10px] text-slate-500">
          <Lock size={10} /> E2E DTLS-SRTP
        </div>
      </div>

      <div class="mt-5 px-2 text-[11px] font-semibold uppercase tracking-wider text-slate-500">메뉴</div>
      <nav class="mt-1.5 flex flex-col gap-0.5">
        {MENU.map((m) => {
          const active = !chatOpen && route === m.route;
          const Icon = m.icon;
          return (
            <button
              key={m.route}
              class={`flex items-center gap-2.5 rounded-lg px-3 py-2 text-sm ${active ? 'bg-blue-600/15 text-blue-300' : 'text-slate-300 hover:bg-slate-900'}`}
              onClick={() => {
                onChatToggle(false);
                navigate(m.route);
              }}
            >
              <Icon size={16} />
              {m.label}
            </button>
          );
        })}
      </nav>

      {session && (
        <>
          <div class="mt-5 px-2 text-[11px] font-semibold uppercase tracking-wider text-slate-500">세션</div>
          <button
            class={`mt-1.5 flex items-center gap-2.5 rounded-lg px-3 py-2 text-sm ${chatOpen ? 'bg-blue-600/15 text-blue-300' : 'text-slate-300 hover:bg-slate-900'}`}
            onClick={() => onChatToggle(!chatOpen)}
          >
            <MessageSquare size={16} />
            채팅
            {unread > 0 && (
              <span
                data-testid="unread-badge"
                class="ml-auto rounded-full bg-red-500 px-1.5 text-[10px] font-bold text-white"
              >
                {unreadBadge(unread)}
              </span>
            )}
          </button>
          {preview && !chatOpen && (
            <div class="mx-1 mt-1 rounded-lg bg-slate-900 px-3 py-2 text-xs" data-testid="chat-preview">
              <div class="font-semibold text-slate-300">{preview.name}</div>
              <div class="truncate text-slate-400">{preview.text}</div>
            </div>
          )}
        </>
      )}

      <div class="flex-1" />
      {!isShell() && (
        <button
          class="mb-3 flex items-center gap-2.5 rounded-xl border border-blue-500/30 bg-blue-600/10 p-3 text-left hover:bg-blue-600/20"
          onClick={() => void openExternal(DOWNLOAD_SITE)}
        >
          <Download size={16} class="text-blue-400" />
          <div class="min-w-0">
            <div class="text-sm font-semibold text-blue-200">데스크톱 앱 받기</div>
            <div class="truncate text-[11px] text-slate-400">{hostOf(DOWNLOAD_SITE)}</div>
          </div>
        </button>
      )}
      <div class="px-2 text-[11px] text-slate-600">{`Veltrun v${APP_VERSION}`}</div>
    </aside>
  );
}
