// Drives the desktop shell's session overlay window while a session runs (shell runtime only).
import type { Session } from '../stores/types';
import type { SessionState } from '../stores/sessionMachine';

export interface OverlayDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  lowLatency: () => boolean;
  now: () => number;
}

export class OverlayDriver {
  private shown = false;
  private lastKey = '';
  private timer: ReturnType<typeof setInterval> | null = null;
  private session: Session | null = null;

  constructor(private readonly deps: OverlayDeps) {}

  /** Call whenever the session changes: the overlay shows while a session is on screen. */
  update(state: SessionState): void {
    const session = state.phase === 'active' || state.phase === 'reconnecting' ? state.session : null;
    this.session = session;
    if (session) {
      const role = state.role ?? 'viewer';
      const key = `${session.sessionId}|${role}|${session.peerName}`;
      if (key !== this.lastKey) {
        this.lastKey = key;
        this.shown = true;
        this.deps
          .invoke('overlay_show', { role, peerName: session.peerName })
          .then(() => console.info('[overlay] shown', role, session.peerName))
          .catch((e) => console.error("[overlay] show failed — system overlay won't appear:", e));
      }
      if (!this.timer) this.timer = setInterval(() => this.tick(), 1000);
    } else {
      this.stopTimer();
      this.lastKey = '';
      if (this.shown) {
        this.shown = false;
        this.deps.invoke('overlay_hide').catch((e) => console.warn('[overlay] hide failed:', e));
      }
    }
  }

  tick(): void {
    const s = this.session;
    if (!s) return;
    this.deps
      .invoke('overlay_update', {
        latencyMs: s.latencyMs || 0,
        durationSecs: Math.max(0, Math.floor((this.deps.now() - s.startedAt) / 1000)),
        lowLatency: this.deps.lowLatency(),
      })
      .catch(() => {});
  }

  dispose(): void {
    this.stopTimer();
  }

  private stopTimer(): void {
    if (this.timer) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }
}
