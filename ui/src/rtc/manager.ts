// The peer-connection manager shared by both roles. This file holds its common frame: observers,
// events, signaling hooks (with the sender check and native routing), the native signaling-out
// bridge, quality events, disconnect and tear-down. Media, data channels and statistics are
// filled in by the viewer/host work behind the same interface (see types.ts).
import { isShell } from '../lib/runtime';
import { invoke, listen, type MonitorInfo } from '../lib/platform';
import { nativeHostEnabled } from '../lib/storage';
import type { SignalingClient } from '../signaling/client';
import type { ServerMessage } from '../signaling/protocol';
import { routeSessionSignal } from '../signaling/routing';
import type { Quality } from '../stores/types';
import type { RtcEventHandler, RtcEventName, RtcManagerApi, RtcRole } from './types';

export interface RtcManagerDeps {
  signaling: SignalingClient;
  /** The peer id of the application's current session, if any. */
  sessionPeerId: () => string | null;
  /** GET endpoint for TURN credentials, derived from the signaling endpoint in use. */
  turnCredentialUrl: () => string;
}

export class RtcManager implements RtcManagerApi {
  state = 'idle';
  peerId: string | null = null;
  role: RtcRole = null;
  lowLatencyActive = false;
  lowLatRendering = false;
  monitors: MonitorInfo[] = [];
  protected pc: RTCPeerConnection | null = null;
  protected dc: RTCDataChannel | null = null;
  protected remoteStream: MediaStream | null = null;
  protected videoEl: HTMLVideoElement | null = null;
  protected canvasEl: HTMLCanvasElement | null = null;

  private readonly listeners = new Set<() => void>();
  private readonly eventHandlers = new Set<RtcEventHandler>();
  private readonly unsubscribeSignaling: () => void;

  constructor(protected readonly deps: RtcManagerDeps) {
    this.unsubscribeSignaling = deps.signaling.subscribe((m) => this.onSignal(m));
    if (isShell()) void this.installSignalingOutBridge();
  }

  get hasStream(): boolean {
    return this.remoteStream !== null;
  }

  get dcState(): string {
    return this.dc ? this.dc.readyState : 'none';
  }

  get isConnected(): boolean {
    return this.pc?.connectionState === 'connected';
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  onEvent(handler: RtcEventHandler): () => void {
    this.eventHandlers.add(handler);
    return () => this.eventHandlers.delete(handler);
  }

  protected notify(): void {
    for (const l of [...this.listeners]) {
      try {
        l();
      } catch (e) {
        console.error('[RTC] listener error:', e);
      }
    }
  }

  protected emit(event: RtcEventName, payload?: unknown): void {
    for (const h of [...this.eventHandlers]) {
      try {
        h(event, payload);
      } catch (e) {
        console.error('[RTC] event handler error:', e);
      }
    }
  }

  private onSignal(msg: ServerMessage): void {
    if (msg.type !== 'offer' && msg.type !== 'answer' && msg.type !== 'ice_candidate') return;
    const route = routeSessionSignal(msg, {
      sessionPeerId: this.deps.sessionPeerId(),
      rtcPeerId: this.peerId,
      shell: isShell(),
      nativeHost: nativeHostEnabled(),
    });
    if (route === 'drop') {
      console.warn('[RTC] dropped', msg.type, 'from a device that is not the current peer');
      return;
    }
    if (route === 'native') {
      invoke('signaling_in', { msg }).catch((e) => console.error('[RTC] signaling_in failed:', e));
      return;
    }
    if (msg.type === 'offer') void this.onOffer(msg);
    else if (msg.type === 'answer') void this.onAnswer(msg);
    else void this.onIce(msg);
  }

  private async installSignalingOutBridge(): Promise<void> {
    try {
      const off = await listen('signaling-out', (payload) => {
        if (payload && typeof payload === 'object' && !Array.isArray(payload)) {
          this.deps.signaling.send(payload as Record<string, unknown>);
        }
      });
      if (off) console.info('[RTC] signaling-out bridge installed');
    } catch (e) {
      console.warn('[RTC] signaling-out bridge unavailable:', e);
    }
  }

  // --- Filled in by the viewer / web host work. -----------------------------------------------

  /** Viewer role: answer the host's offer (the sender was already checked). */
  protected async onOffer(_msg: ServerMessage): Promise<void> {
    console.warn('[RTC] offer received but the viewer path is not available in this build');
  }

  /** Host role: apply the viewer's answer. */
  protected async onAnswer(_msg: ServerMessage): Promise<void> {}

  /** Either role: add a remote ICE candidate. */
  protected async onIce(_msg: ServerMessage): Promise<void> {}

  async startSharing(peerId: string): Promise<void> {
    console.info('[RTC] startSharing()', peerId, isShell() ? 'shell' : 'web');
    throw new Error('screen sharing is not available in this build');
  }

  sendInput(_event: Record<string, unknown>): void {}

  async sendFileFromClipboard(): Promise<string | null> {
    return null;
  }

  async sendFileFromPicker(_file: File): Promise<string> {
    throw new Error('file transfer is not available in this build');
  }

  requestMonitorSwitch(_index: number): void {}

  requestMonitorList(): void {}

  bindVideo(el: HTMLVideoElement | null): void {
    this.videoEl = el;
    if (el && this.remoteStream) el.srcObject = this.remoteStream;
  }

  bindCanvas(el: HTMLCanvasElement | null): void {
    this.canvasEl = el;
  }

  setQuality(level: Quality): void {
    this.emit('quality-changed', { quality: level });
  }

  // --- Common tear-down. ---------------------------------------------------------------------

  disconnect(): void {
    if (this.peerId) this.deps.signaling.send({ type: 'disconnect', sessionId: this.peerId });
    this.cleanup();
    this.emit('cleanup');
  }

  cleanup(): void {
    try {
      this.dc?.close();
    } catch {
      /* ignored */
    }
    try {
      this.pc?.close();
    } catch {
      /* ignored */
    }
    this.dc = null;
    this.pc = null;
    this.remoteStream = null;
    if (this.videoEl) this.videoEl.srcObject = null;
    this.peerId = null;
    this.role = null;
    this.lowLatencyActive = false;
    this.lowLatRendering = false;
    this.monitors = [];
    this.state = 'idle';
    this.notify();
  }

  /** Stops listening to signaling (tests and page unload). */
  dispose(): void {
    this.unsubscribeSignaling();
  }
}
