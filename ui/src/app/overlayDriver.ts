// Drives the desktop shell's session overlay window while a session runs (shell runtime only).
import type { Session } from '../stores/types';

export interface OverlayDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  role: () => 'host' | 'viewer' | null;
  lowLatency: () => boolean;
  now: () => number;
}

export class OverlayDriver {
  private shown = false;
  private lastKey = '';
  private timer: ReturnType<typeof setInterval> | null = null;
  private session: Session | null = null;

  constructor(private readonly deps: OverlayDeps) {}

  /** Call when the session or the manager's role may have changed. */
  update(session: Session | null): void {
    this.session = session;
    if (session) {
      const current = this.deps.role();
      // The manager drops its role while the ending session is still set: keep what is shown
      // rather than flash a host's overlay to "viewer" on the way out.
      if (current === null && this.lastKey.startsWith(`${session.sessionId}|`)) return;
      const role = current ?? 'viewer';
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
