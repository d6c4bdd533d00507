// The host side's picture: the native host session when it is on and starts, else the web view's
// own capture (getDisplayMedia) offered on a new connection; offered again when the viewer asks;
// its quality, and the monitor list and switches the viewer may ask for.
import { isShell, runtimeKind } from '../lib/runtime';
import { monitorControl } from '../lib/platform';
import { compactId } from '../lib/format';
import { KEYS, nativeHostEnabled, readInt } from '../lib/storage';
import { fromCurrentPeer } from '../signaling/routing';
import type { ServerMessage } from '../signaling/protocol';
import type { Quality } from '../stores/types';
import type { ControlChannel } from './controlChannel';
import type { SessionRights } from './sessionRights';
import { encodeControl } from './controlProtocol';
import type { LowLatencyVideo } from './lowLatencyVideo';
import type { NativeHost } from './nativeHost';
import type { PeerSession } from './peerSession';
import { qualityEncoding } from './sender';
import { sessionOf, type RtcContext } from './sessionStore';

const SHARE_CONSTRAINTS: DisplayMediaStreamOptions = {
  video: { width: { ideal: 1920, max: 3840 }, height: { ideal: 1080, max: 2160 }, frameRate: { ideal: 60, max: 60 } },
  audio: false,
};
/** The monitor the web view's own capture shows (the browser's first screen source). */
const WEB_CAPTURE_MONITOR = 0;

export class HostCapture {
  /** The web view's capture while it is shared. */
  stream: MediaStream | null = null;

  constructor(
    private readonly ctx: RtcContext,
    private readonly peer: PeerSession,
    private readonly native: NativeHost,
    private readonly control: ControlChannel,
    private readonly lowlat: LowLatencyVideo,
    /** What the viewer of `peer` was granted (the picture goes out only with the view). */
    private readonly rights: (peer: string) => SessionRights,
  ) {}

  private stale(epoch: number): boolean {
    return epoch !== this.peer.epoch || sessionOf(this.ctx).role !== 'host';
  }

  async startSharing(peerId: string): Promise<void> {
    const peer = compactId(peerId);
    console.info('[RTC] startSharing()', peer, runtimeKind());
    this.native.active = false;
    if (isShell() && nativeHostEnabled()) {
      this.ctx.publish({ role: 'host', state: 'native-handshake', peerId: peer });
      if (await this.native.start(peer)) return;
    }
    const epoch = this.peer.epoch;
    this.ctx.publish({ role: 'host', state: 'requesting-screen' });
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getDisplayMedia(SHARE_CONSTRAINTS);
    } catch (e) {
      console.error('[RTC] getDisplayMedia failed:', e);
      this.ctx.publish({ state: 'idle', role: null, rights: null });
      throw e instanceof Error ? e : new Error(String(e));
    }
    if (this.stale(epoch)) {
      // Torn down while the capture was being granted.
      for (const t of stream.getTracks()) t.stop();
      return;
    }
    console.info(
      '[RTC] getDisplayMedia ok, tracks:',
      stream.getTracks().map((t) => t.kind),
    );
    // The browser captures the monitor it picks without a picker, the first one: the input goes
    // there too.
    if (isShell()) await monitorControl.switch(WEB_CAPTURE_MONITOR);
    if (this.stale(epoch)) {
      stopCapture(stream);
      return;
    }
    this.stream = stream;
    this.watch(stream);
    this.ctx.publish({ state: 'creating-offer' });
    try {
      await this.peer.offerTo(peer, stream, this.rights(peer).view);
    } catch (e) {
      // Ended while the connection was being set up: nothing failed that the user should hear of.
      if (sessionOf(this.ctx).role !== 'host' || this.stream !== stream) return;
      throw e;
    }
  }

  /** Sharing ends when the capture ends (the user stopped it, say). */
  private watch(capture: MediaStream): void {
    for (const t of capture.getTracks()) {
      t.onended = () => {
        if (this.stream !== capture) return;
        this.ctx.emit('sharing-stopped');
        this.onCaptureEnded();
      };
    }
  }

  /** Set by the manager: what ends the session when the capture ends. */
  onCaptureEnded: () => void = () => {};

  /** Set by the manager: a new connection to `peer` is about to be offered. */
  onReoffer: (peer: string) => void = () => {};

  /** The viewer lost its connection and asks again: the host offers afresh, but only while this
   * side still shows the session with that viewer. */
  onScreenRequest(msg: ServerMessage): void {
    const { role, peerId } = sessionOf(this.ctx);
    if (role !== 'host' || !peerId) return;
    const shown = this.ctx.deps.sessionPeerId();
    if (!shown || compactId(shown) !== peerId) return;
    if (!fromCurrentPeer(msg, { sessionPeerId: shown, rtcPeerId: peerId })) return;
    if (this.native.active) {
      this.native.reoffer(peerId);
      return;
    }
    const stream = this.stream;
    if (!stream) return;
    if (!stream.getVideoTracks().some((t) => t.readyState === 'live')) return;
    if (this.peer.connected) return;
    console.info('[RTC] screen_request from the viewer: offering again');
    this.onReoffer(peerId);
    this.peer
      .offerTo(peerId, stream, this.rights(peerId).view)
      .catch((e) => console.error('[RTC] re-offer failed:', e));
  }

  /** The web path's picture follows the viewer's right to it. */
  applyRights(peer: string, rights: SessionRights): void {
    const stream = this.stream;
    if (!stream || this.native.active || sessionOf(this.ctx).peerId !== compactId(peer)) return;
    this.peer.sendTracks(stream, rights.view).catch((e) => console.warn('[RTC] picture rights not applied:', e));
  }

  /** Applies `level` to what this host sends, within the bandwidth setting. */
  applyQuality(level: Quality): void {
    const cap = Math.max(0, readInt(KEYS.maxBandwidthMbps, 0)) * 1_000_000;
    const sender = this.peer.pc?.getSenders().find((s) => s.track?.kind === 'video');
    if (sender) {
      try {
        const params = sender.getParameters();
        if (!params.encodings || params.encodings.length === 0) params.encodings = [{}];
        params.encodings[0] = qualityEncoding(params.encodings[0], level, cap);
        sender.setParameters(params).catch((e) => console.warn('[RTC] setQuality RTP:', e));
      } catch (e) {
        console.warn('[RTC] setQuality RTP:', e);
      }
    }
    this.lowlat.applyQuality(level, cap);
    this.ctx.emit('quality-changed', { quality: level });
  }

  /** Tells the viewer the monitors it may pick: only the one the capture shows. */
  async sendMonitorList(): Promise<void> {
    const ch = this.control.channel;
    if (!ch || ch.readyState !== 'open') return;
    // Only the monitor the capture shows: the viewer offers no switch this host cannot make.
    const monitors = (await monitorControl.list()).filter((m) => m.index === WEB_CAPTURE_MONITOR);
    if (monitors.length > 0 && ch.readyState === 'open') ch.send(encodeControl({ type: 'monitor-list', monitors }));
  }

  /**
   * The web view's capture cannot be pointed at another monitor (the browser picks its source
   * without a picker), so a request for another one is refused: moving only the input would
   * put the viewer's clicks where the viewer cannot see. The native host path switches monitors.
   */
  async switchMonitor(index: number): Promise<void> {
    if (!this.peer.pc || !isShell() || sessionOf(this.ctx).role !== 'host') return;
    if (index !== WEB_CAPTURE_MONITOR) {
      console.warn('[RTC] monitor switch refused: this capture shows monitor', WEB_CAPTURE_MONITOR + 1);
      await this.sendMonitorList();
      return;
    }
    await monitorControl.switch(index);
    this.ctx.emit('monitor-switched', { monitorIndex: index });
  }

  /** The session ended: the capture stops. */
  end(): void {
    stopCapture(this.stream);
    this.stream = null;
  }
}

function stopCapture(capture: MediaStream | null): void {
  for (const t of capture?.getTracks() ?? []) {
    t.onended = null;
    t.stop();
  }
}
