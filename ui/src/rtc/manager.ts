// The RTC manager shared by both roles: the one object the pages hold. As viewer it answers the
// host's offer, plays the remote screen and carries input, clipboard, file and monitor messages;
// as web host it captures the screen, offers it and hands received input to the input sink. It
// builds the session's parts (rtc/*), wires them to each other and passes the pages' calls on;
// the session's state is its store, read through the selectors of sessionStore.ts.
import { invoke } from '../lib/platform';
import { isShell } from '../lib/runtime';
import { compactId } from '../lib/format';
import { KEYS, nativeHostEnabled, readFlag } from '../lib/storage';
import type { ServerMessage } from '../signaling/protocol';
import { routeSessionSignal } from '../signaling/routing';
import type { Quality } from '../stores/types';
import { ClipboardSync } from './clipboardSync';
import { ControlChannel } from './controlChannel';
import {
  CONTROL_CHANNEL,
  FILE_CHANNEL,
  KEY_CHANNEL,
  LOWLAT_CHANNEL,
  TRANSFER_CHANNEL,
  type Decoded,
} from './controlProtocol';
import { FileService } from './fileService';
import { HostCapture } from './hostCapture';
import { HostRights, NO_RIGHTS } from './hostRights';
import {
  PROOF_CHANNEL,
  PROOF_FAILED_TEXT,
  PROOF_NOTICE_MS,
  readProofMessage,
  UnattendedProof,
  type ProofMessage,
} from './unattendedProof';
import { IceServerSource } from './iceServers';
import { InputPath } from './inputPath';
import { channelLink, type MessageLink } from './links';
import { LowLatencyVideo } from './lowLatencyVideo';
import { lowLatencyAcceleration } from './lowlat/support';
import { NativeHost } from './nativeHost';
import { PeerSession } from './peerSession';
import {
  applyNativeRights,
  RightsGate,
  RIGHTS_MESSAGE,
  VIEW_ONLY,
  type GrantableRight,
  type SessionRights,
} from './sessionRights';
import {
  createRtcStore,
  selectConnected,
  selectDcState,
  selectHasStream,
  selectLowLatencyActive,
  selectLowLatRendering,
  selectMonitors,
  selectPeerId,
  selectRights,
  selectRole,
  selectState,
  type RtcContext,
  type RtcSessionState,
  type RtcStore,
} from './sessionStore';
import { StatsPoller } from './statsPoller';
import type { FileDecision, RtcEventHandler, RtcEventName, RtcManagerApi, RtcManagerDeps, RtcRole } from './types';

export type { FileDecision, RtcManagerDeps } from './types';

export class RtcManager implements RtcManagerApi {
  readonly store: RtcStore = createRtcStore();
  private readonly eventHandlers = new Set<RtcEventHandler>();
  private readonly unsubscribeSignaling: () => void;
  private readonly ice: IceServerSource;
  private readonly control: ControlChannel;
  private readonly input: InputPath;
  private readonly lowlat: LowLatencyVideo;
  private readonly stats: StatsPoller;
  private readonly clipboard: ClipboardSync;
  private readonly files: FileService;
  private readonly native: NativeHost;
  private readonly peer: PeerSession;
  private readonly capture: HostCapture;
  /** What is in force for the host session's viewer: nothing until authorizeHostSession grants it. */
  private readonly grants = new HostRights();
  /** The host's side of the session's rights: what the viewer sends without one is dropped here. */
  private readonly gate = new RightsGate(() => this.grants.of(this.peerId));
  private readonly proof: UnattendedProof;
  /** The viewer of the running unattended session: each new connection to it is proved anew. */
  private unattendedPeer: string | null = null;
  /** The quality this viewer asked for in the running session. */
  private viewerQuality: Quality | null = null;
  private batchDepth = 0;
  private held: Partial<RtcSessionState> | null = null;

  constructor(protected readonly deps: RtcManagerDeps) {
    const ctx: RtcContext = {
      deps,
      store: this.store,
      emit: (event, payload) => this.emit(event, payload),
      publish: (patch) => this.publish(patch),
      batch: (fn) => this.batch(fn),
    };
    this.proof = new UnattendedProof({
      myId: () => deps.myId?.() ?? '',
      hostPassword: () => deps.unattendedPassword?.() ?? null,
      proved: (peer) => this.authorizeHostSession(peer, this.rights ?? VIEW_ONLY),
      failed: (_peer, role, told) => this.proofFailed(role, told),
    });
    this.ice = new IceServerSource({ url: deps.turnCredentialUrl, token: () => deps.turnToken?.() ?? '' });
    this.control = new ControlChannel({
      onOpen: (host) => this.onControlOpen(host),
      onClose: () => {
        this.clipboard.stop();
        this.emit('datachannel-close');
        this.publish();
      },
      onMessage: (d) => this.onControlMessage(d),
    });
    this.input = new InputPath(ctx, this.control, (d) => this.onControlMessage(d));
    this.lowlat = new LowLatencyVideo(ctx, this.control);
    this.stats = new StatsPoller(
      () => this.peer.pc,
      (stats) => {
        this.emit('stats', stats);
        this.lowlat.onStats(stats);
      },
    );
    this.clipboard = new ClipboardSync(ctx, {
      allowed: () => this.mayUse('clipboard'),
      link: () => this.sharedLink() ?? (this.control.isOpen ? channelLink(this.control.channel!) : null),
      // A file copied here goes only to a session with the files right (no failure to tell).
      sendFile: (name, data, size) => (this.mayUse('files') ? this.sendFile(name, data, size) : Promise.resolve(null)),
    });
    this.files = new FileService(ctx, {
      pc: () => this.peer.pc,
      controlOpen: () => this.control.isOpen,
      sharedLink: () => this.sharedLink(),
      epoch: () => this.peer.epoch,
      onClipboardText: (text) => this.clipboard.applyRemote(text),
      decideNative: (peerId, transferId, accept) =>
        invoke('host_session_file_decision', { peerId, transferId, accept }).catch((e) =>
          console.warn('[RTC] host_session_file_decision failed:', e),
        ),
      accepts: (right) => this.acceptsFromPeer(right),
      maySendFiles: () => this.mayUse('files'),
      onRights: (rights) => this.onRightsMessage(rights),
    });
    this.native = new NativeHost(ctx, {
      epoch: () => this.peer.epoch,
      giveUp: (reason) => this.giveUp(reason),
      onTransferOpen: () => {
        this.startClipboard();
        const peer = this.peerId;
        if (peer && this.proof.awaits(peer))
          this.proof.challenge(peer, this.native.sdps(), (m) => this.native.sendProof(peer, m));
      },
      onProofMessage: (msg) => void this.proof.onHostMessage(this.peerId ?? '', msg),
      onInputUnavailable: () => this.emit('input-unavailable'),
      onFileEvent: (p) => this.files.onNativeFileEvent(p),
      onTransferMessage: (msg, link) => void this.files.onTransferMessage(msg, link).catch(() => {}),
      // Each new native session starts with no rights: the viewer's are granted to it again.
      onStarted: (peer) => {
        this.reproveUnattended(peer);
        this.authorizeHostSession(peer, this.grants.of(peer));
      },
    });
    this.peer = new PeerSession(ctx, this.ice, this.control, {
      onChannel: (ch) => this.onPeerChannel(ch),
      openHostChannels: (pc, stream) => this.openHostChannels(pc, stream),
      onConnected: () => this.stats.start(),
      onLost: () => this.stats.stop(),
      onConnectionClosed: () => this.closeConnectionParts(),
      onSessionEnded: (role, peerId) => this.endSessionParts(role, peerId),
      capturing: () => this.capture.stream !== null,
      giveUp: (reason) => this.giveUp(reason),
    });
    this.capture = new HostCapture(ctx, this.peer, this.native, this.control, this.lowlat, (p) => this.grants.of(p));
    this.capture.onCaptureEnded = () => this.disconnect();
    this.capture.onReoffer = (peer) => this.reproveUnattended(peer);
    this.unsubscribeSignaling = deps.signaling.subscribe((m) => this.onSignal(m));
    if (isShell()) this.native.install();
    void this.ice.get().catch(() => {});
  }

  // --- state and events -----------------------------------------------------------------------

  get state(): string {
    return selectState(this.store.getState());
  }
  get peerId(): string | null {
    return selectPeerId(this.store.getState());
  }
  get role(): RtcRole {
    return selectRole(this.store.getState());
  }
  get lowLatencyActive(): boolean {
    return selectLowLatencyActive(this.store.getState());
  }
  get lowLatRendering(): boolean {
    return selectLowLatRendering(this.store.getState());
  }
  get monitors() {
    return selectMonitors(this.store.getState());
  }
  get hasStream(): boolean {
    return selectHasStream(this.store.getState());
  }
  get dcState(): string {
    return selectDcState(this.store.getState());
  }
  get isConnected(): boolean {
    return selectConnected(this.store.getState());
  }
  /** Host: what its user granted this session's viewer; viewer: what its host said (null: nothing). */
  get rights(): SessionRights | null {
    return selectRights(this.store.getState());
  }
  /** Host: the viewer's messages dropped in this session for want of a right, by right. */
  get droppedByRights(): Readonly<Record<GrantableRight, number>> {
    return this.gate.dropped;
  }

  subscribe(listener: () => void): () => void {
    return this.store.subscribe(() => {
      try {
        listener();
      } catch (e) {
        console.error('[RTC] listener error:', e);
      }
    });
  }

  onEvent(handler: RtcEventHandler): () => void {
    this.eventHandlers.add(handler);
    return () => this.eventHandlers.delete(handler);
  }

  private emit(event: RtcEventName, payload?: unknown): void {
    for (const h of [...this.eventHandlers]) {
      try {
        h(event, payload);
      } catch (e) {
        console.error('[RTC] event handler error:', e);
      }
    }
  }

  /** Writes `patch` to the store, with what is read off the live connection brought up to date. */
  private publish(patch: Partial<RtcSessionState> = {}): void {
    if (this.batchDepth > 0) {
      this.held = { ...this.held, ...patch };
      return;
    }
    this.store.setState({
      ...patch,
      hasStream: this.peer?.remoteStream != null,
      dcState: this.control?.state ?? 'none',
      connected: this.peer?.connected ?? false,
    });
  }

  private batch(fn: () => void): void {
    this.batchDepth++;
    try {
      fn();
    } finally {
      this.batchDepth--;
      const held = this.held;
      if (this.batchDepth === 0 && held) {
        this.held = null;
        this.publish(held);
      }
    }
  }

  // --- wiring ---------------------------------------------------------------------------------

  private onSignal(msg: ServerMessage): void {
    if (msg.type === 'screen_request') {
      this.capture.onScreenRequest(msg);
      return;
    }
    if (msg.type !== 'offer' && msg.type !== 'answer' && msg.type !== 'ice_candidate') return;
    const { role, peerId } = this.store.getState();
    const route = routeSessionSignal(msg, {
      sessionPeerId: this.deps.sessionPeerId(),
      rtcPeerId: peerId,
      shell: isShell(),
      // A web host session that replaced a failed native one takes its own answers and candidates.
      nativeHost: nativeHostEnabled() && !(role === 'host' && !this.native.active && this.capture.stream !== null),
    });
    if (route === 'drop') {
      console.warn('[RTC] dropped', msg.type, 'from a device that is not the current peer');
      return;
    }
    if (route === 'native') {
      this.native.forward(msg);
      return;
    }
    if (msg.type === 'offer') void this.onOffer(msg);
    else if (msg.type === 'answer') void this.peer.onAnswer(msg);
    else void this.peer.onIce(msg);
  }

  /** Viewer role: answer the host's offer (the sender was already checked). */
  protected async onOffer(msg: ServerMessage): Promise<void> {
    await this.peer.onOffer(msg);
  }

  /** A channel the peer opened, by its label; any other is the control channel. */
  private onPeerChannel(ch: RTCDataChannel): void {
    switch (ch.label) {
      case LOWLAT_CHANNEL:
        this.lowlat.setupViewer(ch);
        return;
      case FILE_CHANNEL:
        this.files.acceptFileChannel(ch);
        return;
      case KEY_CHANNEL:
        this.input.attachKeys(ch);
        return;
      case TRANSFER_CHANNEL:
        this.followProof(ch);
        this.files.attachTransferChannel(ch);
        return;
      case PROOF_CHANNEL:
        this.followProof(ch);
        return;
      default:
        this.control.attach(ch, false);
        this.publish();
    }
  }

  /** Viewer: the host's password challenge on `ch`, answered there. */
  private followProof(ch: RTCDataChannel): void {
    ch.addEventListener('message', (e) => {
      const msg = readProofMessage(e.data);
      const pc = this.peer.pc;
      if (!msg || !pc || this.role !== 'viewer') return;
      const send = (m: ProofMessage) => {
        if (ch.readyState === 'open') ch.send(JSON.stringify(m));
      };
      const sdps = { offer: pc.remoteDescription?.sdp, answer: pc.localDescription?.sdp };
      void this.proof.onViewerMessage(this.peerId ?? '', msg, sdps, send).catch(() => {});
    });
  }

  /** Host, web path: the channel of an unattended session's password proof. */
  private openProofChannel(pc: RTCPeerConnection, peer: string): void {
    const ch = pc.createDataChannel(PROOF_CHANNEL, { ordered: true });
    const send = (m: ProofMessage) => {
      if (ch.readyState === 'open') ch.send(JSON.stringify(m));
    };
    ch.onopen = () => {
      if (this.peer.pc !== pc) return;
      this.proof.challenge(peer, { offer: pc.localDescription?.sdp, answer: pc.remoteDescription?.sdp }, send);
    };
    ch.onmessage = (e) => {
      const msg = readProofMessage(e.data);
      if (msg && this.peer.pc === pc) void this.proof.onHostMessage(peer, msg);
    };
  }

  /** Host: the control, key and (when on) low-latency video channels of a new connection. */
  private async openHostChannels(pc: RTCPeerConnection, stream: MediaStream): Promise<void> {
    this.control.attach(pc.createDataChannel(CONTROL_CHANNEL, { ordered: false, maxRetransmits: 0 }), true);
    this.input.attachKeys(pc.createDataChannel(KEY_CHANNEL, { ordered: true }));
    if (this.peerId && this.proof.awaits(this.peerId)) this.openProofChannel(pc, this.peerId);
    // The low-latency picture only for a viewer granted the view when the connection is made.
    if (!readFlag(KEYS.lowLatency) || !this.grants.of(this.peerId).view) return;
    const acceleration = await lowLatencyAcceleration();
    if (acceleration && this.peer.pc === pc) this.lowlat.setupHost(pc, stream, acceleration);
  }

  // --- rights ---------------------------------------------------------------------------------

  /**
   * Whether this side may use `right` now: a host within what its user granted (nothing before
   * that), a viewer within what its host said (everything while the host said nothing).
   */
  private mayUse(right: GrantableRight): boolean {
    if (this.role === 'host') return this.grants.of(this.peerId)[right];
    const rights = this.rights;
    return rights ? rights[right] : true;
  }

  /** Whether a received message that needs `right` is taken; a host counts what it drops. */
  private acceptsFromPeer(right: GrantableRight): boolean {
    return this.role !== 'host' || this.gate.allows(right);
  }

  /** A viewer hears its rights from its host (a host takes no such word from its viewer). */
  private onRightsMessage(rights: SessionRights): void {
    if (this.role === 'host') return;
    console.info('[RTC] the host granted:', rights);
    this.publish({ rights });
  }

  /** Host: tells the viewer the rights in force (web path; a native session tells it itself), once granted. */
  private sendRights(): void {
    const rights = this.grants.of(this.peerId);
    if (this.role === 'host' && rights.view && !this.native.active) this.control.send({ type: RIGHTS_MESSAGE, rights });
  }

  /**
   * Host: the session's rights change (the banner withdraws one): enforced here at once, handed
   * to a native session, and told to the viewer.
   */
  setHostRights(rights: SessionRights): void {
    const peer = this.peerId;
    if (this.role !== 'host' || !peer) return;
    const before = this.grants.of(peer);
    this.publish({ rights });
    console.info('[RTC] session rights now:', rights);
    // Only a session already authorized gets them now; one still waiting gets them when it is.
    if (!before.view) return;
    // What the viewer held down when its control went is let go (a key-up that now never comes).
    if (!this.native.active && before.control && !rights.control) this.input.releaseHeld();
    this.authorizeHostSession(peer, rights);
  }

  private onControlOpen(host: boolean): void {
    this.publish();
    this.emit('datachannel-open');
    if (host) this.sendRights();
    this.startClipboard();
    if (host) void this.capture.sendMonitorList();
    // The viewer's chosen quality is the host's to apply; "auto" is the host's own default.
    const quality = this.viewerQuality ?? this.deps.defaultQuality?.() ?? 'auto';
    if (this.role === 'viewer' && quality !== 'auto') this.control.send({ type: 'set-quality', quality });
  }

  /** Clipboard sync with the peer; a host's clipboard goes to its viewer only once it was granted. */
  private startClipboard(): void {
    if (this.role !== 'host' || this.grants.of(this.peerId).clipboard) this.clipboard.start();
  }

  /** A message on the control channel (or, from an older viewer, on the key channel). */
  private onControlMessage(d: NonNullable<Decoded>): void {
    if (d.kind === 'input') {
      this.receiveInput(d.event);
      return;
    }
    const msg = d.msg;
    switch (msg.type) {
      case 'needKeyframe':
        this.lowlat.forceKeyframe();
        return;
      case 'clipboard-text':
        if (this.acceptsFromPeer('clipboard')) this.clipboard.applyRemote(msg.text).catch(() => {});
        return;
      case 'file-start':
      case 'file-chunk':
        if (this.acceptsFromPeer('files')) this.files.onFileMessage(msg, null).catch(() => {});
        else this.files.refuseUngranted(msg.transferId, msg.type === 'file-start', null);
        return;
      case RIGHTS_MESSAGE:
        this.onRightsMessage(msg.rights);
        return;
      case 'switch-monitor':
        this.capture.switchMonitor(msg.monitorIndex).catch(() => {});
        return;
      case 'get-monitors':
        this.capture.sendMonitorList().catch(() => {});
        return;
      case 'set-quality':
        if (this.role === 'host') this.capture.applyQuality(msg.quality);
        return;
      case 'monitor-list':
        this.publish({ monitors: msg.monitors });
        this.emit('monitor-list', msg.monitors);
        return;
      default: // ping, and answers that only per-transfer and shared links carry
    }
  }

  /**
   * Where this side's clipboard text and files go when a channel is shared by all transfers: a
   * native host's transfer channel (viewer), the native session (host page); else null.
   */
  private sharedLink(): MessageLink | null {
    if (this.role === 'host' && this.native.active) return this.native.linkOpen ? this.native.link() : null;
    return this.files.transferLink();
  }

  private closeConnectionParts(): void {
    this.stats.stop();
    this.clipboard.stop();
    this.lowlat.close();
    this.input.close(this.role === 'host' && !this.native.active);
    this.control.close();
    this.files.closeChannels();
  }

  private endSessionParts(role: RtcRole, peerId: string | null): void {
    // Either host path: the native session ends and no input stays held down.
    this.native.end(isShell() && role === 'host', peerId);
    this.capture.end();
    this.grants.clear();
    this.proof.end();
    this.unattendedPeer = null;
    this.files.end();
    this.clipboard.reset();
    this.viewerQuality = null;
  }

  /**
   * A password proof failed. The viewer leaves at once; the host shows it at once but ends the
   * session only once the viewer has had a moment to hear why (it normally leaves first).
   */
  private proofFailed(role: 'host' | 'viewer', told: boolean): void {
    if (role === 'viewer' || !told) {
      this.giveUp(PROOF_FAILED_TEXT);
      return;
    }
    this.emit('proof-failed', { reason: PROOF_FAILED_TEXT });
    const epoch = this.peer.epoch;
    setTimeout(() => {
      if (this.peer.epoch === epoch) this.giveUp(PROOF_FAILED_TEXT);
    }, PROOF_NOTICE_MS);
  }

  /** Ends a session that cannot go on: tells the peer, tears down, and lets the UI end it. */
  private giveUp(reason: string): void {
    if (this.role === null && this.peerId === null) return;
    this.disconnect();
    this.emit('disconnected', { reason });
  }

  // --- what the pages call --------------------------------------------------------------------

  /** Host: shares with `peerId`, whose viewer may do what `rights` grant (by default only watch). */
  startSharing(peerId: string, rights: SessionRights = VIEW_ONLY): Promise<void> {
    this.gate.reset();
    this.publish({ rights });
    return this.capture.startSharing(peerId);
  }

  /**
   * Host: an input event of the viewer (on a data channel, or relayed by the server) goes to the
   * input sink while the session has the control right; without it, it is dropped and counted.
   */
  receiveInput(event: Record<string, unknown>): void {
    if (this.role === 'host' && this.gate.allows('control')) this.input.receive(event);
  }

  /**
   * The one place a host grants its viewer rights: only for a session its user accepted, or an
   * unattended one whose viewer proved the password. Either host path follows them: the native
   * session through `set_host_session_rights`, the web path's picture and input here. The viewer
   * is told what it was given.
   */
  authorizeHostSession(peer: string, rights: SessionRights): void {
    const id = compactId(peer);
    this.grants.grant(id, rights);
    console.info('[RTC] rights of', id, JSON.stringify(rights));
    if (this.peerId === id && (this.control.isOpen || this.native.linkOpen)) {
      if (rights.clipboard) this.clipboard.start();
      else this.clipboard.stop();
    }
    if (this.native.active && this.peerId === id) {
      void applyNativeRights(id, rights);
      return;
    }
    this.capture.applyRights(id, rights);
    if (this.peerId === id) this.sendRights();
  }

  /** Host: an unattended session with `peer` gets its rights only once the viewer proved the password. */
  expectUnattendedProof(peer: string): void {
    this.unattendedPeer = compactId(peer);
    this.proof.expect(peer);
  }

  /**
   * A proved unattended session gets a new connection (the viewer asked again): its DTLS
   * fingerprints are new, so its rights wait for a new proof bound to them.
   */
  private reproveUnattended(peer: string): void {
    if (this.unattendedPeer !== compactId(peer) || this.proof.awaits(peer)) return;
    this.grants.grant(peer, NO_RIGHTS);
    this.proof.expect(peer);
  }

  /** Viewer: the password this side asks `hostId` with, for the host's challenge. */
  rememberPassword(hostId: string, password: string): void {
    this.proof.remember(hostId, password);
  }

  /** What the current host session's viewer `peer` may do. */
  rightsOf(peer: string | null): SessionRights {
    return this.grants.of(peer);
  }

  /** A viewer asks its host for `level`; a host applies it to what it sends. */
  setQuality(level: Quality): void {
    if (this.role === 'viewer') {
      this.viewerQuality = level;
      this.control.send({ type: 'set-quality', quality: level });
      this.emit('quality-changed', { quality: level });
      return;
    }
    this.capture.applyQuality(level);
  }

  /** Viewer: one input event to the host; none while the host has not granted control. */
  sendInput(event: Record<string, unknown>): void {
    if (this.mayUse('control')) this.input.send(event);
  }

  /** Sends one file (Base64 text); resolves when the receiver confirmed it. */
  sendFile(name: string, base64: string, _size?: number): Promise<string> {
    return this.files.sendFile(name, base64);
  }

  sendFileFromClipboard(): Promise<string | null> {
    return this.files.sendFileFromClipboard();
  }

  sendFileFromPicker(file: File): Promise<string> {
    return this.files.sendFileFromPicker(file);
  }

  /** The user's answer to a "file-offer" event. */
  answerFileOffer(transferId: string, decision: FileDecision): void {
    this.files.answerFileOffer(transferId, decision);
  }

  requestMonitorSwitch(index: number): void {
    this.control.send({ type: 'switch-monitor', monitorIndex: index });
  }

  requestMonitorList(): void {
    this.control.send({ type: 'get-monitors' });
  }

  bindVideo(el: HTMLVideoElement | null): void {
    this.peer.bindVideo(el);
  }

  bindCanvas(el: HTMLCanvasElement | null): void {
    this.lowlat.bindCanvas(el);
  }

  /** Tells the peer the session ends, then ends it here. */
  disconnect(): void {
    if (this.peerId) this.deps.signaling.send({ type: 'disconnect', sessionId: this.peerId });
    this.peer.end();
    this.emit('cleanup');
  }

  /** Ends the session here without a word to the peer. */
  cleanup(): void {
    this.peer.end();
  }

  /** Stops listening to signaling (tests and page unload). */
  dispose(): void {
    this.unsubscribeSignaling();
  }
}
