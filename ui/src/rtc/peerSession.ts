// The peer connection of the session: made for each offer (viewer) or capture (host), its
// signaling (offer, answer, candidates held until the remote description is set), the viewer's
// reconnect requests, the remote stream, and the one teardown of the whole session. A single UI
// event loop: every async step re-checks that its connection is still the current one.
import { compactId } from '../lib/format';
import { str, type ServerMessage } from '../signaling/protocol';
import type { ControlChannel } from './controlChannel';
import { VIEWER_CONTROL_CHANNEL } from './controlProtocol';
import type { IceServerSource } from './iceServers';
import { preferCodecs, tuneSender } from './sender';
import { checkDescription, signDescription } from './sessionIdentity';
import { sessionOf, type RtcContext } from './sessionStore';
import type { RtcRole } from './types';

const VIEWER_CHANNEL_WAIT_MS = 3000;
// ICE that has not begun checking this long after the answer never will by itself (no local or
// no remote candidates came): the viewer asks for a new offer instead of waiting forever.
const ICE_START_WAIT_MS = 8_000;
const MAX_RECONNECTS = 3;
/** A lost connection that has not come back within this time ends the session on this side. */
const RECONNECT_WINDOW_MS = 20_000;
const MAX_HELD_CANDIDATES = 256;

type Timer = ReturnType<typeof setTimeout>;

export interface PeerHooks {
  /** A channel the peer opened. */
  onChannel(ch: RTCDataChannel): void;
  /** Host: the channels of a new connection, opened before its offer. */
  openHostChannels(pc: RTCPeerConnection, stream: MediaStream): Promise<void>;
  onConnected(): void;
  onLost(): void;
  /** Everything that lives on the connection goes: it closes, or a new one replaces it. */
  onConnectionClosed(): void;
  /** The session ended: the parts let go of what they kept for it. */
  onSessionEnded(role: RtcRole, peerId: string | null): void;
  /** Host: the capture runs (an ICE failure then restarts ICE). */
  capturing(): boolean;
  /** The session cannot go on: it ends here and the peer is told. */
  giveUp(reason: string): void;
}

export class PeerSession {
  pc: RTCPeerConnection | null = null;
  /** Bumped by every new connection and by the teardown; async steps compare it to see if they are stale. */
  epoch = 0;
  remoteStream: MediaStream | null = null;
  private videoEl: HTMLVideoElement | null = null;
  private heldCandidates: RTCIceCandidateInit[] = [];
  private reconnectTimer: Timer | null = null;
  private lostTimer: Timer | null = null;
  private viewerChannelTimer: Timer | null = null;
  private iceStartTimer: Timer | null = null;

  constructor(
    private readonly ctx: RtcContext,
    private readonly ice: IceServerSource,
    private readonly control: ControlChannel,
    private readonly hooks: PeerHooks,
  ) {}

  get connected(): boolean {
    return this.pc?.connectionState === 'connected';
  }

  // --- the connection -------------------------------------------------------------------------

  /** A new connection to `peerId`, replacing the current one. */
  async makePc(peerId: string): Promise<RTCPeerConnection> {
    this.closeConnection();
    const epoch = ++this.epoch;
    const iceServers = await this.ice.get();
    if (epoch !== this.epoch) throw new Error('superseded by a newer connection');
    const pc = new RTCPeerConnection({
      iceServers,
      iceCandidatePoolSize: 4,
      bundlePolicy: 'max-bundle',
      rtcpMuxPolicy: 'require',
    });
    this.pc = pc;
    this.ctx.publish({ peerId });
    const current = () => this.pc === pc;

    pc.onicecandidate = (e) => {
      if (!current()) return;
      if (!e.candidate) {
        console.info('[RTC] ICE gathering complete');
        return;
      }
      console.info('[RTC] local ICE', e.candidate.type, e.candidate.protocol, e.candidate.address);
      this.ctx.deps.signaling.send({ type: 'ice_candidate', targetId: peerId, candidate: e.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      if (current()) this.onConnectionState(pc.connectionState);
    };
    pc.oniceconnectionstatechange = () => {
      if (!current()) return;
      console.info('[RTC] iceConnectionState:', pc.iceConnectionState);
      if (pc.iceConnectionState === 'failed' && sessionOf(this.ctx).role === 'host' && this.hooks.capturing())
        pc.restartIce();
    };
    pc.onicegatheringstatechange = () => {
      if (current()) console.info('[RTC] iceGatheringState:', pc.iceGatheringState);
    };
    pc.ontrack = (e) => {
      if (!current() || !e.streams[0]) return;
      this.remoteStream = e.streams[0];
      try {
        const r = e.receiver as RTCRtpReceiver & { playoutDelayHint?: number; jitterBufferTarget?: number };
        r.playoutDelayHint = 0;
        r.jitterBufferTarget = 0;
      } catch {
        /* ignored */
      }
      this.attachVideo();
      this.ctx.publish();
      this.ctx.emit('stream-received');
    };
    pc.ondatachannel = (e) => {
      if (current()) this.hooks.onChannel(e.channel);
    };
    return pc;
  }

  private onConnectionState(s: RTCPeerConnectionState): void {
    console.info('[RTC] connectionState:', s);
    if (s === 'connected') {
      // A connection that recovers by itself (a short stall) needs no new offer: one asked for
      // anyway would replace a working connection.
      this.clearTimer('reconnectTimer');
      this.clearTimer('lostTimer');
      this.ctx.publish({ state: s, reconnectAttempts: 0 });
      this.hooks.onConnected();
      this.ctx.emit('connected');
      return;
    }
    this.ctx.publish({ state: s });
    if (s === 'disconnected' || s === 'failed') {
      this.hooks.onLost();
      this.ctx.emit('connection-lost', { reason: s });
      this.startLostTimer(s);
      const { role, reconnectAttempts } = sessionOf(this.ctx);
      if (role === 'viewer' && reconnectAttempts < MAX_RECONNECTS) this.scheduleReconnect();
    }
  }

  /** Closes the current connection and everything that lives on it (streams excepted). */
  private closeConnection(): void {
    this.ctx.batch(() => {
      this.clearTimer('viewerChannelTimer');
      this.clearTimer('iceStartTimer');
      this.hooks.onConnectionClosed();
      try {
        this.pc?.close();
      } catch {
        /* ignored */
      }
      this.pc = null;
    });
  }

  // --- signaling ------------------------------------------------------------------------------

  /** Viewer role: answer the host's offer (the sender was already checked). */
  async onOffer(msg: ServerMessage): Promise<void> {
    const from = compactId(str(msg.fromId));
    this.heldCandidates = [];
    this.clearTimer('reconnectTimer');
    this.ctx.publish({ role: 'viewer', peerId: from, state: 'received-offer' });
    try {
      const identity = this.ctx.deps.identity;
      if (identity && !(await checkDescription(identity, 'viewer', from, str(msg.sdp), msg.signature))) return;
      const pc = await this.makePc(from);
      await pc.setRemoteDescription({ type: 'offer', sdp: str(msg.sdp) });
      if (this.pc !== pc) return;
      this.applyHeldCandidates(pc);
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      if (this.pc !== pc) return;
      const signature = await this.signed('viewer', from, answer.sdp ?? '');
      if (this.pc !== pc || signature === null) return;
      this.ctx.deps.signaling.send({ type: 'answer', targetId: from, sdp: answer.sdp ?? '', ...signature });
      this.ctx.publish({ state: 'answer-sent' });
      this.viewerChannelTimer = setTimeout(() => this.openViewerChannel(pc), VIEWER_CHANNEL_WAIT_MS);
      this.iceStartTimer = setTimeout(() => {
        this.iceStartTimer = null;
        if (this.pc !== pc || pc.iceConnectionState !== 'new') return;
        if (sessionOf(this.ctx).reconnectAttempts >= MAX_RECONNECTS) return;
        console.warn('[RTC] ICE has not started checking: asking the host for a new offer');
        this.scheduleReconnect();
      }, ICE_START_WAIT_MS);
    } catch (e) {
      console.error('[RTC] offer handling failed:', e);
    }
  }

  /** A host that opened no control channel (an older one) gets the viewer's own. */
  private openViewerChannel(pc: RTCPeerConnection): void {
    this.viewerChannelTimer = null;
    if (this.pc !== pc || this.control.isOpen) return;
    console.info('[RTC] DataChannel not received, creating viewer-side channel');
    if (pc.connectionState !== 'connected') return;
    this.control.attach(pc.createDataChannel(VIEWER_CONTROL_CHANNEL, { ordered: true }), false);
    this.ctx.publish();
  }

  /** Host role: apply the viewer's answer. */
  async onAnswer(msg: ServerMessage): Promise<void> {
    const pc = this.pc;
    if (!pc || pc.signalingState !== 'have-local-offer') return;
    try {
      const identity = this.ctx.deps.identity;
      const peer = sessionOf(this.ctx).peerId ?? '';
      if (identity && !(await checkDescription(identity, 'host', peer, str(msg.sdp), msg.signature))) return;
      if (this.pc !== pc || pc.signalingState !== 'have-local-offer') return;
      await pc.setRemoteDescription({ type: 'answer', sdp: str(msg.sdp) });
      if (this.pc === pc) this.applyHeldCandidates(pc);
    } catch (e) {
      console.warn('[RTC] answer rejected:', e);
    }
  }

  /** Either role: add a remote candidate; held until the remote description is set. */
  async onIce(msg: ServerMessage): Promise<void> {
    const c = msg.candidate;
    if (!c || typeof c !== 'object') return;
    const pc = this.pc;
    if (!pc || !pc.remoteDescription) {
      if (this.heldCandidates.length < MAX_HELD_CANDIDATES) this.heldCandidates.push(c as RTCIceCandidateInit);
      return;
    }
    pc.addIceCandidate(c as RTCIceCandidateInit).catch(() => {});
  }

  private applyHeldCandidates(pc: RTCPeerConnection): void {
    const held = this.heldCandidates;
    this.heldCandidates = [];
    for (const c of held) pc.addIceCandidate(c).catch(() => {});
  }

  /**
   * Host role: a connection around the captured stream, and its offer. Without `send` (the
   * viewer has no right to the picture yet) the stream's senders are offered without their
   * tracks: nothing is sent until `sendTracks`.
   */
  async offerTo(peer: string, stream: MediaStream, send = true): Promise<void> {
    this.heldCandidates = [];
    const pc = await this.makePc(peer);
    for (const track of stream.getTracks()) {
      const sender = send
        ? pc.addTrack(track, stream)
        : pc.addTransceiver(track.kind, { direction: 'sendonly', streams: [stream] }).sender;
      await tuneSender(sender);
    }
    if (this.pc !== pc) return;
    preferCodecs(pc);
    await this.hooks.openHostChannels(pc, stream);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (this.pc !== pc) return;
    const signature = await this.signed('host', peer, offer.sdp ?? '');
    if (this.pc !== pc || signature === null) return;
    console.info('[RTC] offer SDP created, sending via signaling');
    this.ctx.deps.signaling.send({ type: 'offer', targetId: peer, sdp: offer.sdp ?? '', ...signature });
    this.ctx.publish({ state: 'offer-sent' });
  }

  /** The signature member of this side's description; null when it cannot be signed (the session ends). */
  private async signed(role: 'host' | 'viewer', peer: string, sdp: string): Promise<{ signature?: string } | null> {
    const identity = this.ctx.deps.identity;
    if (!identity) return {};
    const signature = await signDescription(identity, role, peer, sdp);
    if (signature !== null) return { signature };
    console.warn('[RTC] no key to sign the session with: the session ends');
    this.hooks.giveUp('identity');
    return null;
  }

  /** Host role: the stream's tracks go out on their senders (`send`), or no longer do. */
  async sendTracks(stream: MediaStream, send: boolean): Promise<void> {
    const pc = this.pc;
    if (!pc) return;
    for (const track of stream.getTracks()) {
      const t = pc.getTransceivers().find((x) => (x.sender.track ?? x.receiver.track)?.kind === track.kind);
      if (!t || t.sender.track === (send ? track : null)) continue;
      if (send && 'contentHint' in track) track.contentHint = 'text';
      await t.sender.replaceTrack(send ? track : null);
    }
  }

  // --- reconnect ------------------------------------------------------------------------------

  /** Viewer: asks the host for a new offer after a pause that grows with each attempt. */
  scheduleReconnect(): void {
    if (this.reconnectTimer) return;
    const attempt = sessionOf(this.ctx).reconnectAttempts + 1;
    this.ctx.publish({ reconnectAttempts: attempt, state: 'reconnecting' });
    this.ctx.emit('reconnecting', { attempt });
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      // Only for the session this side still shows: never a connection nobody sees.
      const shown = this.ctx.deps.sessionPeerId();
      const peer = sessionOf(this.ctx).peerId;
      if (!peer || !shown || compactId(shown) !== peer) {
        this.hooks.giveUp('session-gone');
        return;
      }
      this.ctx.deps.signaling.send({ type: 'screen_request', targetId: peer });
    }, attempt * 2000);
  }

  private startLostTimer(reason: string): void {
    if (this.lostTimer) return;
    this.lostTimer = setTimeout(() => {
      this.lostTimer = null;
      this.hooks.giveUp(reason);
    }, RECONNECT_WINDOW_MS);
  }

  private clearTimer(name: 'reconnectTimer' | 'lostTimer' | 'viewerChannelTimer' | 'iceStartTimer'): void {
    const timer = this[name];
    if (timer) clearTimeout(timer);
    this[name] = null;
  }

  // --- remote video ---------------------------------------------------------------------------

  bindVideo(el: HTMLVideoElement | null): void {
    this.videoEl = el;
    this.attachVideo();
  }

  private attachVideo(): void {
    const el = this.videoEl;
    if (!el || !this.remoteStream) return;
    if (el.srcObject !== this.remoteStream) el.srcObject = this.remoteStream;
    el.play?.()?.catch(() => {});
  }

  // --- the end --------------------------------------------------------------------------------

  /**
   * The one teardown of a session, whoever ends it: the connection and everything on it, the
   * timers, what the parts kept for the session, and the state shown.
   */
  end(): void {
    const { role, peerId } = sessionOf(this.ctx);
    this.ctx.batch(() => {
      this.epoch++;
      this.clearTimer('reconnectTimer');
      this.clearTimer('lostTimer');
      this.closeConnection();
      this.remoteStream = null;
      if (this.videoEl) this.videoEl.srcObject = null;
      this.heldCandidates = [];
      this.hooks.onSessionEnded(role, peerId);
      this.ctx.publish({ state: 'idle', peerId: null, role: null, reconnectAttempts: 0, monitors: [], rights: null });
    });
  }
}
