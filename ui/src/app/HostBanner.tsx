// Shown in the main window while this device is being controlled: who is connected, for how
// long, and the button that ends it. It lies above every dialog and overlay (z-index over the
// request dialog's), so nothing a viewer can make appear covers the button.
import { useEffect, useState } from 'preact/hooks';
import { PhoneOff, ShieldAlert } from 'lucide-preact';
import { displayId, formatElapsed } from '../lib/format';
import type { Session } from '../stores/types';
import type { SessionRights } from '../rtc/sessionRights';
import { RightsWithdraw } from './RightsWithdraw';

export interface HostBannerProps {
  session: Session;
  reconnecting: boolean;
  onEnd: () => void;
  now?: () => number;
  /** What the viewer may do now, and where a withdrawal goes (both, or no rights shown). */
  rights?: SessionRights | null;
  onRights?: (rights: SessionRights) => void;
}

export function HostBanner({ session, reconnecting, onEnd, now = Date.now, rights, onRights }: HostBannerProps) {
  const [t, setT] = useState(now());
  useEffect(() => {
    const timer = setInterval(() => setT(now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <div
      data-testid="host-session-banner"
      role="status"
      class="relative z-[1100] flex shrink-0 items-center gap-3 border-b border-red-900 bg-red-950/80 px-4 py-2 text-sm text-red-100"
    >
      <ShieldAlert size={16} class="shrink-0 text-red-300" />
      <span class="min-w-0 truncate">
        <span class="font-medium">{session.peerName}</span>
        <span class="ml-1 font-mono text-xs text-red-300" data-testid="host-session-banner-peer">
          ({displayId(session.peerId)})
        </span>
        <span class="ml-1">
          {reconnecting ? '님과의 연결이 끊겨 재연결 중입니다' : '님이 이 PC를 원격 제어하고 있습니다'}
        </span>
      </span>
      <span class="shrink-0 font-mono text-xs text-red-300" data-testid="host-session-banner-elapsed">
        {formatElapsed(t - session.startedAt)}
      </span>
      {rights && onRights && <RightsWithdraw rights={rights} onChange={onRights} />}
      <button
        data-testid="host-end"
        class="ml-auto flex shrink-0 items-center gap-1 whitespace-nowrap rounded-md bg-red-600 px-3 py-1 text-xs font-medium text-white hover:bg-red-500"
        onClick={onEnd}
      >
        <PhoneOff size={14} /> 연결 끊기
      </button>
    </div>
  );
}
