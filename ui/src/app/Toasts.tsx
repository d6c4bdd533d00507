import { AlertTriangle, CheckCircle2, Info, Link2, X, XCircle } from 'lucide-preact';
import { notificationStore, type AppNotification, type NotificationType } from '../stores/notificationStore';
import { useNotifications } from '../stores/useStore';

const STYLE: Record<NotificationType, { icon: typeof Info; accent: string; bar: string }> = {
  success: { icon: CheckCircle2, accent: 'text-emerald-400 border-emerald-500/40', bar: 'bg-emerald-400' },
  error: { icon: XCircle, accent: 'text-red-400 border-red-500/40', bar: 'bg-red-400' },
  warning: { icon: AlertTriangle, accent: 'text-amber-400 border-amber-500/40', bar: 'bg-amber-400' },
  info: { icon: Info, accent: 'text-blue-400 border-blue-500/40', bar: 'bg-blue-400' },
  connection: { icon: Link2, accent: 'text-violet-400 border-violet-500/40', bar: 'bg-violet-400' },
};

export type ToastProps = { n: AppNotification; onClose: (id: string) => void };

export function Toast({ n, onClose }: ToastProps) {
  const s = STYLE[n.type];
  const Icon = s.icon;
  const run = (fn: () => void) => {
    try {
      fn();
    } finally {
      onClose(n.id);
    }
  };
  return (
    <div
      role="status"
      data-toast-type={n.type}
      class={`pointer-events-auto relative w-[360px] min-w-[320px] max-w-[420px] overflow-hidden rounded-xl border bg-slate-900/95 shadow-2xl backdrop-blur ${s.accent}`}
    >
      <div class="flex items-start gap-3 px-4 py-3">
        <Icon size={18} class="mt-0.5 shrink-0" />
        <div class="min-w-0 flex-1">
          <div class="text-sm font-semibold text-slate-100">{n.title}</div>
          {n.message && <div class="mt-0.5 break-words text-xs text-slate-400">{n.message}</div>}
          {(n.action || n.secondaryAction) && (
            <div class="mt-2 flex gap-2">
              {n.action && (
                <button
                  class="rounded-md bg-blue-600 px-2.5 py-1 text-xs text-white hover:bg-blue-500"
                  onClick={() => run(n.action!.onClick)}
                >
                  {n.action.label}
                </button>
              )}
              {n.secondaryAction && (
                <button
                  class="rounded-md bg-slate-700 px-2.5 py-1 text-xs text-slate-200 hover:bg-slate-600"
                  onClick={() => run(n.secondaryAction!.onClick)}
                >
                  {n.secondaryAction.label}
                </button>
              )}
            </div>
          )}
        </div>
        <button aria-label="close" class="shrink-0 text-slate-500 hover:text-slate-200" onClick={() => onClose(n.id)}>
          <X size={16} />
        </button>
      </div>
      {n.duration > 0 && (
        <div
          class={`toast-bar absolute bottom-0 left-0 h-0.5 w-full ${s.bar}`}
          style={{ animationDuration: `${n.duration}ms` }}
        />
      )}
    </div>
  );
}

export function Toasts() {
  const list = useNotifications((s) => s.notifications);
  const close = (id: string) => notificationStore.getState().removeNotification(id);
  return (
    <div class="pointer-events-none fixed right-4 top-14 z-[900] flex flex-col gap-2">
      {list.map((n) => (
        <Toast key={n.id} n={n} onClose={close} />
      ))}
    </div>
  );
}
