// The peer-connection manager shared by both roles. As viewer it answers the host's offer, plays the
// remote screen and carries input, clipboard, file and monitor messages; as web host it captures
// the screen, offers it and hands received input to the input sink. Single UI event loop: every
// async step re-checks that its connection is still the current one before touching state.
import { isShell, runtimeKind } from '../lib/runtime';
import {
  clipboardBridge,
  inputSink,
  invoke,
  listen,
  monitorControl,
  notifier,
  type MonitorInfo,
} from '../lib/platform';
import { KEYS, nativeHostEnabled, readFlag, readInt } from '../lib/storage';
import { compactId } from '../lib/format';
import type { SignalingClient } from '../signaling/client';
import { str, type ServerMessage } from '../signaling/protocol';
import { fromCurrentPeer, routeSessionSignal } from '../signaling/routing';
import type { Quality } from '../stores/types';
import type { RtcEventHandler, RtcEventName, RtcManagerApi, RtcRole } from './types';
import { IceServerSource } from './iceServers';
import { readCompact, writeCompact } from './compactInput';
import { computeStats, ZERO_COUNTERS, type StatsCounters } from './stats';
import { preferCodecs, QUALITY_LEVELS, qualityEncoding, tuneSender } from './sender';
import {
  base64ToBytes,
  BINARY_CHUNK_BYTES,
  bytesToBase64,
  FileReceiver,
  FILE_DAMAGED,
  FILE_REFUSED,
  FILE_TOO_LARGE,
  formatFileSize,
  MAX_FILE_BYTES,
  sha256Hex,
  TEXT_CHUNK_BYTES,
  textChunkAt,
  textChunkCount,
  type ReceiveStep,
} from './fileTransfer';
import { LowLatencyEncoder, type EncoderSettings } from './lowlat/encoder';
import { LowLatencyDecoder, probeDecoderHardware } from './lowlat/decoder';
import { AutoBitrateController } from './lowlat/bitrate';
import { readFrame, writeFrame } from './lowlat/framing';
import { LOWLAT_CODEC, lowLatencyAcceleration, type Acceleration } from './lowlat/support';

export interface RtcManagerDeps {
  signaling: SignalingClient;
  /** The peer id of the application's current session, if any. */
  sessionPeerId: () => string | null;
  /** GET endpoint for TURN credentials, derived from the signaling endpoint in use. */
  turnCredentialUrl: () => string;
  /** The token the endpoint asks for (the signaling server's latest); empty when none yet. */
  turnToken?: () => string;
  /** The `clipboardSync` setting; clipboard text and files are exchanged only while it is on. */
  clipboardSync?: () => boolean;
  /** The `displayQuality` setting: what a viewer asks the host for when a session starts. */
  defaultQuality?: () => Quality;
}

const QUALITIES: readonly Quality[] = ['auto', 'high', 'medium', 'low'];
/** How long an incoming file waits for the user's answer before it counts as refused. */
const FILE_OFFER_MS = 60_000;
export type FileDecision = 'accept' | 'refuse' | 'always';

const STATS_INTERVAL_MS = 2000;
const KEEPALIVE_MS = 5000;
const CLIPBOARD_POLL_MS = 1500;
const CLIPBOARD_MAX_CHARS = 100_000;
const VIEWER_CHANNEL_WAIT_MS = 3000;
// ICE that has not begun checking this long after the answer never will by itself (no local or
// no remote candidates came): the viewer asks for a new offer instead of waiting forever.
const ICE_START_WAIT_MS = 8_000;
const MAX_RECONNECTS = 3;
/** A lost connection that has not come back within this time ends the session on this side. */
const RECONNECT_WINDOW_MS = 20_000;
// A file channel keeps this much queued, so the transport never waits for the page; the
// browser closes a channel whose queue passes 16 MiB.
const FILE_PAUSE_ABOVE = 4_194_304;
const FILE_RESUME_BELOW = 1_048_576;
/** Shortest time between two "file-progress" events of one transfer. */
const FILE_PROGRESS_MS = 100;
const LOWLAT_BUFFER_LIMIT = 4_194_304;
const MAX_HELD_CANDIDATES = 256;
/** Label of the per-transfer channel: reliable and ordered, so no chunk is lost or reordered. */
export const FILE_CHANNEL = 'file-transfer';
/**
 * Label of the key and button channel beside "input": reliable and ordered, so no key-up or
 * button release is lost. Pointer moves and the wheel stay on the lossy "input" channel; with a
 * peer that does not open this channel every event goes there as before.
 */
export const KEY_CHANNEL = 'input-keys';
const RELIABLE_INPUT = new Set(['keydown', 'keyup', 'mousedown', 'mouseup']);
/**
 * Label of the reliable, ordered channel a native host opens for clipboard text and files (its
 * page checks and keeps them). With a host that opens it, clipboard text and every file travel
 * on it; with any other host, on the control channel and per-transfer channels as before.
 */
export const TRANSFER_CHANNEL = 'clipboard-files';

/** Where clipboard and file messages of one peer go: a data channel, or the native host session. */
interface MessageLink {
  readonly open: boolean;
  /** Sends one message; resolves once more may be sent (the far side keeps pace). */
  send(msg: Record<string, unknown>): Promise<void>;
}

/** A file on its way out, as announced. */
interface OutgoingFile {
  name: string;
  size: number;
  /** Computed while the transfer gets ready; sent in "file-start". */
  sha256: Promise<string>;
  transferId: string;
  total: number;
  /** Bytes per binary frame, or 0 for Base64 "file-chunk" messages. */
  chunkBytes: number;
}

interface PendingAck {
  resolve: (r: { ok: boolean; error?: string }) => void;
  reject: (e: Error) => void;
}

/** A data channel as a link: waits while more than FILE_PAUSE_ABOVE bytes are queued on it. */
function channelLink(ch: RTCDataChannel): MessageLink {
  return {
    get open() {
      return ch.readyState === 'open';
    },
    async send(msg) {
      ch.send(JSON.stringify(msg));
      if (ch.bufferedAmount > FILE_PAUSE_ABOVE) await drained(ch);
    },
  };
}

/** Resolves when the channel's queue fell to its low-water mark, or the channel closed. */
function drained(ch: RTCDataChannel): Promise<void> {
  return new Promise<void>((resolve) => {
    const done = () => {
      ch.removeEventListener('bufferedamountlow', done);
      ch.removeEventListener('close', done);
      resolve();
    };
    ch.addEventListener('bufferedamountlow', done);
    ch.addEventListener('close', done);
  });
}

const SHARE_CONSTRAINTS: DisplayMediaStreamOptions = {
  video: { width: { ideal: 1920, max: 3840 }, height: { ideal: 1080, max: 2160 }, frameRate: { ideal: 60, max: 60 } },
  audio: false,
};
/** The monitor the web view's own capture shows (the browser's first screen source). */
const WEB_CAPTURE_MONITOR = 0;
/** The least time between two native sessions started again for the same viewer's requests. */
const NATIVE_REOFFER_MIN_MS = 5000;

type Timer = ReturnType<typeof setTimeout>;

function waitOpen(ch: RTCDataChannel): Promise<void> {
  if (ch.readyState === 'open') return Promise.resolve();
  return new Promise((resolve, reject) => {
    ch.addEventListener('open', () => resolve(), { once: true });
    ch.addEventListener('close', () => reject(new Error('DataChannel closed')), { once: true });
  });
}

export class RtcManager implements RtcManagerApi {
  state = 'idle';
  peerId: string | null = null;
  role: RtcRole = null;
  lowLatencyActive = false;
  lowLatRendering = false;
  monitors: MonitorInfo[] = [];
  reconnectAttempts = 0;
  protected pc: RTCPeerConnection | null = null;
  protected dc: RTCDataChannel | null = null;
  protected videoDC: RTCDataChannel | null = null;
  protected keyDC: RTCDataChannel | null = null;
  /** A native host's clipboard and file channel, on the viewer. */
  protected transferDC: RTCDataChannel | null = null;
  protected remoteStream: MediaStream | null = null;
  protected localStream: MediaStream | null = null;
  private lastNativeReoffer = 0;
  protected videoEl: HTMLVideoElement | null = null;
  protected canvasEl: HTMLCanvasElement | null = null;
  protected lowLatEncoder: LowLatencyEncoder | null = null;
  protected lowLatDecoder: LowLatencyDecoder | null = null;
  protected autoBitrate: AutoBitrateController | null = null;

  private readonly listeners = new Set<() => void>();
  private readonly eventHandlers = new Set<RtcEventHandler>();
  private readonly unsubscribeSignaling: () => void;
  private readonly ice: IceServerSource;
  private readonly receiver = new FileReceiver((step) => this.onFileStep(step));
  /** Where each incoming transfer's answer goes. */
  private readonly fileReplies = new Map<string, MessageLink | null>();
  /** Our transfers on a shared link (the transfer channel, the native session), waiting for their answer. */
  private readonly pendingAcks = new Map<string, PendingAck>();
  /** The user's answer to each incoming transfer, asked at its start. */
  private readonly fileConsents = new Map<string, Promise<boolean>>();
  private readonly offerAnswers = new Map<string, (d: FileDecision) => void>();
  /** "Always accept" for the peer of this session. */
  private acceptFilesAlways = false;
  private readonly fileChannels = new Set<RTCDataChannel>();
  /** Progress events of incoming transfers, paced as the sender's. */
  private readonly receiveProgress = new Map<string, (bytes: number, last: boolean) => void>();
  private heldCandidates: RTCIceCandidateInit[] = [];
  private statsInterval: Timer | null = null;
  private reconnectTimer: Timer | null = null;
  private lostTimer: Timer | null = null;
  private keepaliveInterval: Timer | null = null;
  private clipboardInterval: Timer | null = null;
  private viewerChannelTimer: Timer | null = null;
  private iceStartTimer: Timer | null = null;
  private prevCounters: StatsCounters = ZERO_COUNTERS;
  private lastClipText = '';
  // Bumped when a received text starts and ends being written locally: a read that overlaps it
  // may return the text from before, which must be neither sent back nor sent again.
  private remoteClipSeq = 0;
  private remoteClipWrites = 0;
  private lastClipFileName = '';
  private isSendingFile = false;
  private clipboardPollBusy = false;
  /** The quality this viewer asked for in the running session. */
  private viewerQuality: Quality | null = null;
  /** Bumped by every new connection and by tear-down; async steps compare it to see if they are stale. */
  private epoch = 0;
  private nativeSession = false;
  /** The native session's clipboard and file channel to the viewer is open. */
  private nativeTransferOpen = false;

  constructor(protected readonly deps: RtcManagerDeps) {
    this.ice = new IceServerSource({ url: deps.turnCredentialUrl, token: () => deps.turnToken?.() ?? '' });
    this.unsubscribeSignaling = deps.signaling.subscribe((m) => this.onSignal(m));
    if (isShell()) {
      // A native session that outlived an earlier instance of this page is nobody's any more.
      this.stopNativeSession(null);
      void this.installNativeSessionEnd();
      void this.installNativeTransfers();
      void this.installSignalingOutBridge();
    }
    void this.ice.get().catch(() => {});
  }

  /** The native host fetches its own TURN credentials: it needs the same token. */
  private nativeTokenArg(): { turnToken?: string } {
    const token = this.deps.turnToken?.() ?? '';
    return token ? { turnToken: token } : {};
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

  private clipboardSyncOn(): boolean {
    return this.deps.clipboardSync ? this.deps.clipboardSync() : true;
  }

  // --- signaling ------------------------------------------------------------------------------

  private onSignal(msg: ServerMessage): void {
    if (msg.type === 'screen_request') {
      this.onScreenRequest(msg);
      return;
    }
    if (msg.type !== 'offer' && msg.type !== 'answer' && msg.type !== 'ice_candidate') return;
    const route = routeSessionSignal(msg, {
      sessionPeerId: this.deps.sessionPeerId(),
      rtcPeerId: this.peerId,
      shell: isShell(),
      // A web host session that replaced a failed native one takes its own answers and candidates.
      nativeHost: nativeHostEnabled() && !(this.role === 'host' && !this.nativeSession && this.localStream !== null),
    });
    if (route === 'drop') {
      console.warn('[RTC] dropped', msg.type, 'from a device that is not the current peer');
      return;
    }
    if (route === 'native') {
      invoke('signaling_in', { msg, ...this.nativeTokenArg() }).catch((e) =>
        console.error('[RTC] signaling_in failed:', e),
      );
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

  /** The native session closed by itself (its connection ended): the session shown ends too. */
  private async installNativeSessionEnd(): Promise<void> {
    try {
      await listen('host-session-ended', (payload) => {
        const p = (payload ?? {}) as { peerId?: unknown; reason?: unknown };
        if (!this.nativeSession || typeof p.peerId !== 'string' || compactId(p.peerId) !== this.peerId) return;
        console.info('[RTC] native host session ended:', p.reason);
        this.giveUp(typeof p.reason === 'string' ? p.reason : 'closed');
      });
    } catch (e) {
      console.warn('[RTC] host-session-ended unavailable:', e);
    }
  }

  /** A native host session's peer, while this page shows that session (or is starting it). */
  private isNativePeer(peerId: unknown): boolean {
    return (
      this.role === 'host' &&
      (this.nativeSession || this.state === 'native-handshake') &&
      typeof peerId === 'string' &&
      compactId(peerId) === this.peerId
    );
  }

  /**
   * The native session carries clipboard text and files between the viewer and this page, which
   * handles them as on its own host path (consent, checks, limits) and answers through it.
   */
  private async installNativeTransfers(): Promise<void> {
    try {
      await listen('host-session-channel', (payload) => {
        const p = (payload ?? {}) as { peerId?: unknown; open?: unknown };
        if (!this.isNativePeer(p.peerId) || p.open !== true) return;
        this.nativeTransferOpen = true;
        this.startClipboardPolling();
      });
      await listen('host-session-file', (payload) => {
        const p = (payload ?? {}) as Record<string, unknown>;
        if (this.isNativePeer(p.peerId)) this.onNativeFileEvent(p);
      });
      await listen('host-session-message', (payload) => {
        const p = (payload ?? {}) as { peerId?: unknown; message?: unknown };
        const msg = p.message;
        if (!this.isNativePeer(p.peerId) || !msg || typeof msg !== 'object' || Array.isArray(msg)) return;
        this.onTransferMessage(msg as Record<string, unknown>, this.nativeLink()).catch(() => {});
      });
    } catch (e) {
      console.warn('[RTC] native clipboard and file bridge unavailable:', e);
    }
  }

  /** The native session to the current viewer as a link. */
  private nativeLink(): MessageLink {
    const peer = this.peerId;
    const epoch = this.epoch;
    const live = () => epoch === this.epoch && this.nativeTransferOpen && peer !== null && peer === this.peerId;
    return {
      get open() {
        return live();
      },
      send: async (msg) => {
        if (!live()) throw new Error('DataChannel not open');
        await invoke('host_session_send', { peerId: peer, message: msg });
      },
    };
  }

  /**
   * Where this side's clipboard text and files go when a channel is shared by all transfers: a
   * native host's transfer channel (viewer), the native session (host page); else null.
   */
  private sharedLink(): MessageLink | null {
    if (this.role === 'host' && this.nativeSession) return this.nativeTransferOpen ? this.nativeLink() : null;
    const ch = this.transferDC;
    return ch && ch.readyState === 'open' ? channelLink(ch) : null;
  }

  /** Closes the native host session (of `peer`, or any) and releases held input; never throws. */
  private stopNativeSession(peer: string | null): void {
    invoke('stop_host_session', peer ? { peerId: peer } : {}).catch((e) =>
      console.warn('[RTC] stop_host_session failed:', e),
    );
  }

  /** The viewer lost its connection and asks again: a sharing web host offers afresh, but only
   * while this side still shows the session with that viewer. */
  private onScreenRequest(msg: ServerMessage): void {
    if (this.role !== 'host' || !this.peerId) return;
    const shown = this.deps.sessionPeerId();
    if (!shown || compactId(shown) !== this.peerId) return;
    if (!fromCurrentPeer(msg, { sessionPeerId: shown, rtcPeerId: this.peerId })) return;
    if (this.nativeSession) {
      this.reofferNative(this.peerId);
      return;
    }
    if (!this.localStream) return;
    if (!this.localStream.getVideoTracks().some((t) => t.readyState === 'live')) return;
    if (this.pc?.connectionState === 'connected') return;
    console.info('[RTC] screen_request from the viewer: offering again');
    const peer = this.peerId;
    this.offerTo(peer).catch((e) => console.error('[RTC] re-offer failed:', e));
  }

  /**
   * The viewer's connection never started (it asks again after waiting): a new native session
   * takes the slot and offers afresh. At most one every few seconds, whatever the viewer sends.
   */
  private reofferNative(peer: string): void {
    const now = Date.now();
    if (now - this.lastNativeReoffer < NATIVE_REOFFER_MIN_MS) return;
    this.lastNativeReoffer = now;
    console.info('[RTC] screen_request from the viewer: the native session offers again');
    const epoch = this.epoch;
    invoke('start_host_session', { peerId: peer, ...this.nativeTokenArg() })
      .then(() => {
        // Ended while it was starting: nothing may run on.
        if (epoch !== this.epoch || this.peerId !== peer) this.stopNativeSession(peer);
      })
      .catch((e) => console.error('[RTC] native re-offer failed:', e));
  }

  // --- peer connection ------------------------------------------------------------------------

  /** Closes the current connection and everything that lives on it (streams excepted). */
  private closePc(): void {
    this.stopStats();
    this.stopChannelTimers();
    if (this.viewerChannelTimer) clearTimeout(this.viewerChannelTimer);
    this.viewerChannelTimer = null;
    if (this.iceStartTimer) clearTimeout(this.iceStartTimer);
    this.iceStartTimer = null;
    this.lowLatEncoder?.stop();
    this.lowLatDecoder?.stop();
    this.lowLatEncoder = null;
    this.lowLatDecoder = null;
    this.autoBitrate = null;
    // A web-path host lets go of whatever the viewer held down (a key-up that never came).
    if (this.role === 'host' && !this.nativeSession) inputSink.release();
    for (const ch of [this.videoDC, this.dc, this.keyDC, this.transferDC, ...this.fileChannels]) {
      try {
        ch?.close();
      } catch {
        /* ignored */
      }
    }
    this.fileChannels.clear();
    this.videoDC = null;
    this.keyDC = null;
    this.transferDC = null;
    this.dc = null;
    this.lowLatencyActive = false;
    this.lowLatRendering = false;
    try {
      this.pc?.close();
    } catch {
      /* ignored */
    }
    this.pc = null;
  }

  protected async makePc(peerId: string): Promise<RTCPeerConnection> {
    this.closePc();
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
    this.peerId = peerId;
    const current = () => this.pc === pc;

    pc.onicecandidate = (e) => {
      if (!current()) return;
      if (!e.candidate) {
        console.info('[RTC] ICE gathering complete');
        return;
      }
      console.info('[RTC] local ICE', e.candidate.type, e.candidate.protocol, e.candidate.address);
      this.deps.signaling.send({ type: 'ice_candidate', targetId: peerId, candidate: e.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      if (!current()) return;
      const s = pc.connectionState;
      console.info('[RTC] connectionState:', s);
      this.state = s;
      if (s === 'connected') {
        // A connection that recovers by itself (a short stall) needs no new offer: one asked for
        // anyway would replace a working connection.
        if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
        this.reconnectTimer = null;
        this.reconnectAttempts = 0;
        this.clearLostTimer();
        this.startStats();
        this.emit('connected');
      } else if (s === 'disconnected' || s === 'failed') {
        this.stopStats();
        this.emit('connection-lost', { reason: s });
        this.startLostTimer(s);
        if (this.role === 'viewer' && this.reconnectAttempts < MAX_RECONNECTS) this.scheduleReconnect();
      }
      this.notify();
    };
    pc.oniceconnectionstatechange = () => {
      if (!current()) return;
      console.info('[RTC] iceConnectionState:', pc.iceConnectionState);
      if (pc.iceConnectionState === 'failed' && this.role === 'host' && this.localStream) pc.restartIce();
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
      this.notify();
      this.emit('stream-received');
    };
    pc.ondatachannel = (e) => {
      if (!current()) return;
      const ch = e.channel;
      if (ch.label === 'lowlat-video') this.setupViewerLowLat(ch);
      else if (ch.label === FILE_CHANNEL) this.acceptFileChannel(ch);
      else if (ch.label === KEY_CHANNEL) this.setupKeyChannel(ch);
      else if (ch.label === TRANSFER_CHANNEL) this.setupTransferChannel(ch);
      else {
        this.dc = ch;
        this.setupControlChannel(ch, false);
        this.notify();
      }
    };
    return pc;
  }

  private attachVideo(): void {
    const el = this.videoEl;
    if (!el || !this.remoteStream) return;
    if (el.srcObject !== this.remoteStream) el.srcObject = this.remoteStream;
    el.play?.()?.catch(() => {});
  }

  /** Viewer role: answer the host's offer (the sender was already checked). */
  protected async onOffer(msg: ServerMessage): Promise<void> {
    const from = compactId(str(msg.fromId));
    this.heldCandidates = [];
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.role = 'viewer';
    this.peerId = from;
    this.state = 'received-offer';
    this.notify();
    try {
      const pc = await this.makePc(from);
      await pc.setRemoteDescription({ type: 'offer', sdp: str(msg.sdp) });
      if (this.pc !== pc) return;
      this.applyHeldCandidates(pc);
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      if (this.pc !== pc) return;
      this.deps.signaling.send({ type: 'answer', targetId: from, sdp: answer.sdp ?? '' });
      this.state = 'answer-sent';
      this.notify();
      this.viewerChannelTimer = setTimeout(() => {
        this.viewerChannelTimer = null;
        if (this.pc !== pc || this.dc?.readyState === 'open') return;
        console.info('[RTC] DataChannel not received, creating viewer-side channel');
        if (pc.connectionState !== 'connected') return;
        const ch = pc.createDataChannel('viewer-input', { ordered: true });
        this.dc = ch;
        this.setupControlChannel(ch, false);
        this.notify();
      }, VIEWER_CHANNEL_WAIT_MS);
      this.iceStartTimer = setTimeout(() => {
        this.iceStartTimer = null;
        if (this.pc !== pc || pc.iceConnectionState !== 'new' || this.reconnectAttempts >= MAX_RECONNECTS) return;
        console.warn('[RTC] ICE has not started checking: asking the host for a new offer');
        this.scheduleReconnect();
      }, ICE_START_WAIT_MS);
    } catch (e) {
      console.error('[RTC] offer handling failed:', e);
    }
  }

  /** Host role: apply the viewer's answer. */
  protected async onAnswer(msg: ServerMessage): Promise<void> {
    const pc = this.pc;
    if (!pc || pc.signalingState !== 'have-local-offer') return;
    try {
      await pc.setRemoteDescription({ type: 'answer', sdp: str(msg.sdp) });
      if (this.pc === pc) this.applyHeldCandidates(pc);
    } catch (e) {
      console.warn('[RTC] answer rejected:', e);
    }
  }

  /** Either role: add a remote candidate; held until the remote description is set. */
  protected async onIce(msg: ServerMessage): Promise<void> {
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

  // --- host role ------------------------------------------------------------------------------

  async startSharing(peerId: string): Promise<void> {
    const peer = compactId(peerId);
    console.info('[RTC] startSharing()', peer, runtimeKind());
    this.role = 'host';
    this.nativeSession = false;
    if (isShell() && nativeHostEnabled()) {
      this.state = 'native-handshake';
      this.peerId = peer;
      this.notify();
      const epoch = this.epoch;
      try {
        await invoke('start_host_session', { peerId: peer, ...this.nativeTokenArg() });
        if (epoch !== this.epoch || this.role !== 'host' || this.peerId !== peer) {
          // Ended while the native session was starting.
          this.stopNativeSession(peer);
          return;
        }
        this.nativeSession = true;
        console.info('[RTC] native host session owns the peer connection');
        return;
      } catch (e) {
        console.error('[RTC] native host failed, falling back to webview:', e);
      }
    }
    const epoch = this.epoch;
    this.state = 'requesting-screen';
    this.notify();
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getDisplayMedia(SHARE_CONSTRAINTS);
    } catch (e) {
      console.error('[RTC] getDisplayMedia failed:', e);
      this.state = 'idle';
      this.role = null;
      this.notify();
      throw e instanceof Error ? e : new Error(String(e));
    }
    if (epoch !== this.epoch || this.role !== 'host') {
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
    if (epoch !== this.epoch || this.role !== 'host') {
      this.stopCapture(stream);
      return;
    }
    this.localStream = stream;
    this.watchCapture(stream);
    this.state = 'creating-offer';
    this.notify();
    try {
      await this.offerTo(peer);
    } catch (e) {
      // Ended while the connection was being set up: nothing failed that the user should hear of.
      if (this.role !== 'host' || this.localStream !== stream) return;
      throw e;
    }
  }

  /** Sharing ends when the capture ends (the user stopped it, say). */
  private watchCapture(capture: MediaStream): void {
    for (const t of capture.getTracks()) {
      t.onended = () => {
        if (this.localStream !== capture) return;
        this.emit('sharing-stopped');
        this.disconnect();
      };
    }
  }

  private stopCapture(capture: MediaStream | null): void {
    for (const t of capture?.getTracks() ?? []) {
      t.onended = null;
      t.stop();
    }
  }

  /** Builds a connection around the captured stream and sends the offer. */
  private async offerTo(peer: string): Promise<void> {
    const stream = this.localStream;
    if (!stream) return;
    this.heldCandidates = [];
    const pc = await this.makePc(peer);
    for (const track of stream.getTracks()) {
      const sender = pc.addTrack(track, stream);
      await tuneSender(sender);
    }
    if (this.pc !== pc) return;
    preferCodecs(pc);
    const dc = pc.createDataChannel('input', { ordered: false, maxRetransmits: 0 });
    this.dc = dc;
    this.setupControlChannel(dc, true);
    this.setupKeyChannel(pc.createDataChannel(KEY_CHANNEL, { ordered: true }));
    if (readFlag(KEYS.lowLatency)) {
      const acceleration = await lowLatencyAcceleration();
      if (acceleration && this.pc === pc) this.setupHostLowLat(pc, stream, acceleration);
    }
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (this.pc !== pc) return;
    console.info('[RTC] offer SDP created, sending via signaling');
    this.deps.signaling.send({ type: 'offer', targetId: peer, sdp: offer.sdp ?? '' });
    this.state = 'offer-sent';
    this.notify();
  }

  private setupHostLowLat(pc: RTCPeerConnection, stream: MediaStream, acceleration: Acceleration): void {
    try {
      const s = stream.getVideoTracks()[0]?.getSettings() ?? {};
      const width = s.width || 1920;
      const height = s.height || 1080;
      const fps = s.frameRate || 60;
      const ch = pc.createDataChannel('lowlat-video', { ordered: true, maxRetransmits: 1 });
      ch.binaryType = 'arraybuffer';
      this.videoDC = ch;
      this.lowLatencyActive = true;
      this.notify();
      const enc = this.makeEncoder(stream, ch, {
        width,
        height,
        frameRate: fps,
        bitrate: 12_000_000,
        hardwareAcceleration: acceleration,
      });
      this.lowLatEncoder = enc;
      this.autoBitrate = new AutoBitrateController(enc);
      ch.onopen = async () => {
        if (this.videoDC !== ch || this.lowLatEncoder !== enc) return;
        try {
          await enc.start();
        } catch (e) {
          console.error('[lowlat] encoder start:', e);
        }
        console.info(`[lowlat] host encoder started ${width}x${height}@${fps}`);
        this.lowLatRendering = true;
        this.notify();
      };
    } catch (e) {
      console.warn('[lowlat] setup failed, falling back to RTP video:', e);
    }
  }

  private makeEncoder(stream: MediaStream, ch: RTCDataChannel, settings: EncoderSettings): LowLatencyEncoder {
    return new LowLatencyEncoder(
      stream,
      (kind, data, timestamp) => {
        if (ch.readyState !== 'open' || ch.bufferedAmount > LOWLAT_BUFFER_LIMIT) return;
        try {
          ch.send(writeFrame(kind === 'key', timestamp, data));
        } catch {
          /* ignored: the next key frame restarts the viewer */
        }
      },
      settings,
    );
  }

  // --- viewer low-latency path ----------------------------------------------------------------

  private ensureDecoder(): LowLatencyDecoder | null {
    if (!this.lowLatDecoder && this.canvasEl) {
      const d = new LowLatencyDecoder(this.canvasEl);
      d.setOnNeedKeyframe(() => {
        if (this.dc?.readyState !== 'open') return;
        try {
          this.dc.send('{"type":"needKeyframe"}');
        } catch {
          /* ignored */
        }
      });
      d.setOnFirstFrame(() => {
        this.lowLatRendering = true;
        this.notify();
      });
      this.lowLatDecoder = d;
    }
    return this.lowLatDecoder;
  }

  private setupViewerLowLat(ch: RTCDataChannel): void {
    ch.binaryType = 'arraybuffer';
    this.videoDC = ch;
    this.lowLatencyActive = true;
    this.notify();
    const probe = typeof VideoDecoder === 'function' ? probeDecoderHardware() : Promise.resolve();
    const started = (): LowLatencyDecoder | null => {
      const d = this.ensureDecoder();
      try {
        d?.start(LOWLAT_CODEC);
      } catch (e) {
        console.error('[lowlat] decoder start:', e);
        return null;
      }
      return d;
    };
    ch.onopen = async () => {
      await probe;
      if (this.videoDC !== ch) return;
      started();
      console.info('[lowlat] viewer video channel open');
    };
    // Chunks that arrive before the hardware probe has answered wait for it, in order: a decoder
    // made earlier would ask for hardware the page may not have, fail, and take the first key
    // frame down with it.
    let probed = false;
    void probe.then(() => (probed = true));
    const decode = (f: NonNullable<ReturnType<typeof readFrame>>) => {
      if (this.videoDC !== ch) return;
      const d = started();
      if (d) d.decode(f.key, f.timestamp, f.data);
    };
    ch.onmessage = (e) => {
      if (this.videoDC !== ch || !(e.data instanceof ArrayBuffer)) return;
      const f = readFrame(e.data);
      if (!f) return;
      if (probed) decode(f);
      else void probe.then(() => decode(f));
    };
    ch.onclose = () => {
      if (this.videoDC !== ch) return;
      this.lowLatDecoder?.stop();
      this.lowLatDecoder = null;
      this.lowLatRendering = false;
      this.notify();
    };
  }

  // --- control channel ------------------------------------------------------------------------

  private setupControlChannel(ch: RTCDataChannel, sendMonitorsOnOpen: boolean): void {
    ch.binaryType = 'arraybuffer';
    let opened = false;
    const onOpen = () => {
      if (opened || this.dc !== ch) return;
      opened = true;
      this.emit('datachannel-open');
      this.startClipboardPolling();
      this.startKeepalive();
      this.notify();
      if (sendMonitorsOnOpen) void this.sendMonitorList();
      // The viewer's chosen quality is the host's to apply; "auto" is the host's own default.
      const quality = this.viewerQuality ?? this.deps.defaultQuality?.() ?? 'auto';
      if (this.role === 'viewer' && quality !== 'auto') this.sendControl({ type: 'set-quality', quality });
    };
    ch.onopen = onOpen;
    ch.onclose = () => {
      if (this.dc !== ch) return;
      this.stopChannelTimers();
      this.emit('datachannel-close');
      this.notify();
    };
    ch.onmessage = (e) => {
      this.onControlMessage(e.data).catch(() => {});
    };
    if (ch.readyState === 'open') queueMicrotask(onOpen);
  }

  /**
   * The key and button channel. A host reads it as it reads the control channel: a viewer of an
   * earlier version may take it for its control channel and send anything on it.
   */
  private setupKeyChannel(ch: RTCDataChannel): void {
    this.keyDC = ch;
    ch.binaryType = 'arraybuffer';
    ch.onmessage = (e) => {
      if (this.role === 'host' && this.keyDC === ch) this.onControlMessage(e.data).catch(() => {});
    };
  }

  /** A native host's clipboard and file channel (viewer side). */
  private setupTransferChannel(ch: RTCDataChannel): void {
    this.transferDC = ch;
    ch.bufferedAmountLowThreshold = FILE_RESUME_BELOW;
    const link = channelLink(ch);
    ch.onmessage = (e) => {
      if (this.transferDC !== ch || typeof e.data !== 'string') return;
      let msg: unknown;
      try {
        msg = JSON.parse(e.data);
      } catch {
        return;
      }
      if (msg && typeof msg === 'object' && !Array.isArray(msg))
        this.onTransferMessage(msg as Record<string, unknown>, link).catch(() => {});
    };
    ch.onclose = () => {
      if (this.transferDC === ch) this.failPendingAcks();
    };
  }

  /** A clipboard or file message on a shared link; answers about files go back on `link`. */
  private async onTransferMessage(msg: Record<string, unknown>, link: MessageLink): Promise<void> {
    switch (msg.type) {
      case 'clipboard-text':
        await this.applyRemoteClipboard(msg);
        return;
      case 'file-start':
      case 'file-chunk':
        await this.onFileMessage(msg, link);
        return;
      case 'file-ack': {
        const pending = this.pendingAcks.get(str(msg.transferId));
        pending?.resolve({ ok: msg.ok === true, error: str(msg.error) });
        return;
      }
      default:
    }
  }

  private failPendingAcks(): void {
    for (const p of [...this.pendingAcks.values()]) p.reject(new Error('DataChannel closed'));
    this.pendingAcks.clear();
  }

  /** A peer's clipboard text replaces ours (and is not sent back). */
  private async applyRemoteClipboard(msg: Record<string, unknown>): Promise<void> {
    if (typeof msg.text !== 'string' || !this.clipboardSyncOn()) return;
    this.lastClipText = msg.text;
    this.remoteClipSeq++;
    this.remoteClipWrites++;
    try {
      await clipboardBridge.setText(msg.text);
    } finally {
      this.remoteClipWrites--;
      this.remoteClipSeq++;
    }
    this.emit('clipboard-text', msg);
  }

  private async onControlMessage(data: unknown): Promise<void> {
    if (typeof data !== 'string') {
      const buf = data instanceof ArrayBuffer ? data : ArrayBuffer.isView(data) ? data : null;
      const event = buf ? readCompact(buf) : null;
      if (event && this.role === 'host') inputSink.send(event);
      return;
    }
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    switch (msg.type) {
      case 'ping':
        return;
      case 'needKeyframe':
        this.lowLatEncoder?.forceKeyframe();
        return;
      case 'clipboard-text':
        await this.applyRemoteClipboard(msg);
        return;
      case 'file-start':
      case 'file-chunk':
        await this.onFileMessage(msg, null);
        return;
      case 'switch-monitor':
        await this.onSwitchMonitor(msg);
        return;
      case 'get-monitors':
        await this.sendMonitorList();
        return;
      case 'set-quality':
        if (this.role === 'host' && QUALITIES.includes(msg.quality as Quality))
          this.applyQuality(msg.quality as Quality);
        return;
      case 'monitor-list':
        this.monitors = Array.isArray(msg.monitors)
          ? (msg.monitors as MonitorInfo[]).filter((m) => m && typeof m === 'object')
          : [];
        this.notify();
        this.emit('monitor-list', this.monitors);
        return;
      default:
        if (this.role === 'host') inputSink.send(msg);
    }
  }

  private startKeepalive(): void {
    if (this.keepaliveInterval) clearInterval(this.keepaliveInterval);
    this.keepaliveInterval = setInterval(() => {
      if (this.dc?.readyState !== 'open') return;
      try {
        this.dc.send('{"type":"ping"}');
      } catch {
        /* ignored */
      }
    }, KEEPALIVE_MS);
  }

  private startClipboardPolling(): void {
    if (this.clipboardInterval) clearInterval(this.clipboardInterval);
    this.clipboardInterval = setInterval(() => void this.pollClipboard(), CLIPBOARD_POLL_MS);
  }

  private stopChannelTimers(): void {
    if (this.keepaliveInterval) clearInterval(this.keepaliveInterval);
    if (this.clipboardInterval) clearInterval(this.clipboardInterval);
    this.keepaliveInterval = null;
    this.clipboardInterval = null;
  }

  private async pollClipboard(): Promise<void> {
    // With clipboardSync off nothing is read, so nothing can leave the machine.
    if (!this.clipboardSyncOn() || this.clipboardPollBusy) return;
    this.clipboardPollBusy = true;
    try {
      const seq = this.remoteClipSeq;
      const text = this.remoteClipWrites > 0 ? '' : await clipboardBridge.getText();
      const ch = this.dc;
      const link = this.sharedLink() ?? (ch?.readyState === 'open' ? channelLink(ch) : null);
      if (
        text &&
        seq === this.remoteClipSeq &&
        text !== this.lastClipText &&
        text.length < CLIPBOARD_MAX_CHARS &&
        link &&
        this.clipboardSyncOn()
      ) {
        this.lastClipText = text;
        await link.send({ type: 'clipboard-text', text });
        this.emit('clipboard-sent', { text: text.slice(0, 30) });
      }
      if (isShell() && !this.isSendingFile) {
        const file = await clipboardBridge.getFiles({ skip: this.lastClipFileName });
        if (file && file.name !== this.lastClipFileName && this.clipboardSyncOn()) {
          this.lastClipFileName = file.name;
          this.isSendingFile = true;
          this.sendFile(file.name, file.data, file.size)
            // Nobody awaits this send: its failure (a refusal, a limit) is told as an event.
            .catch((e) =>
              this.emit('file-failed', { name: file.name, error: e instanceof Error ? e.message : String(e) }),
            )
            .finally(() => {
              this.isSendingFile = false;
            });
        }
      }
    } catch {
      /* ignored: try again next poll */
    } finally {
      this.clipboardPollBusy = false;
    }
  }

  // --- files ----------------------------------------------------------------------------------

  /** Sends one file (Base64 text); resolves when the receiver confirmed it. */
  async sendFile(name: string, base64: string, _size?: number): Promise<string> {
    return this.sendBytes(name, base64ToBytes(base64));
  }

  /**
   * Sends one file on a link shared by all transfers when there is one, else on its own reliable,
   * ordered channel as binary frames; resolves when the receiver confirmed it.
   */
  private async sendBytes(name: string, bytes: Uint8Array): Promise<string> {
    const shared = this.sharedLink();
    if (shared) return this.sendFileOver(shared, name, bytes);
    const pc = this.pc;
    if (!pc || this.dc?.readyState !== 'open') throw new Error('DataChannel not open');
    const file = this.announceFile(name, bytes, BINARY_CHUNK_BYTES);
    const { transferId } = file;
    const ch = pc.createDataChannel(FILE_CHANNEL, { ordered: true });
    this.fileChannels.add(ch);
    try {
      await waitOpen(ch);
      let answered = false;
      const ack = new Promise<{ ok: boolean; error?: string }>((resolve, reject) => {
        ch.onmessage = (e) => {
          try {
            const m = JSON.parse(String(e.data));
            if (m?.type === 'file-ack' && m.transferId === transferId) {
              answered = true;
              resolve({ ok: m.ok === true, error: str(m.error) });
            }
          } catch {
            /* ignored */
          }
        };
        ch.addEventListener('close', () => reject(new Error('DataChannel closed')), { once: true });
      });
      ack.catch(() => {});
      await channelLink(ch).send(await this.fileStart(file));
      await this.sendFrames(ch, file, bytes, () => answered);
      const result = await ack;
      if (!result.ok) throw new Error(result.error || FILE_DAMAGED);
    } finally {
      this.fileChannels.delete(ch);
      try {
        ch.close();
      } catch {
        /* ignored */
      }
    }
    return this.fileSent(file);
  }

  /**
   * Checks a file to send and says that it goes out; its digest is computed meanwhile (the
   * channel opens in the same time).
   */
  private announceFile(name: string, bytes: Uint8Array, chunkBytes: number): OutgoingFile {
    if (bytes.length > MAX_FILE_BYTES) throw new Error(FILE_TOO_LARGE);
    const sha256 = sha256Hex(bytes);
    sha256.catch(() => {});
    const total = chunkBytes ? Math.ceil(bytes.length / chunkBytes) : textChunkCount(bytes.length);
    const file = { name, size: bytes.length, sha256, transferId: crypto.randomUUID(), total, chunkBytes };
    this.emit('file-sending', { name, size: file.size, transferId: file.transferId, totalChunks: total });
    void notifier.send('파일 전송 시작', `${name} (${formatFileSize(file.size)})`);
    return file;
  }

  private async fileStart(file: OutgoingFile): Promise<Record<string, unknown>> {
    const { name, size, transferId, total, chunkBytes } = file;
    const start: Record<string, unknown> = {
      type: 'file-start',
      transferId,
      fileName: name,
      size,
      totalChunks: total,
      sha256: await file.sha256,
    };
    if (chunkBytes) start.chunkBytes = chunkBytes;
    return start;
  }

  /**
   * The chunks of a file as binary frames on its own channel, kept flowing by the buffered-amount
   * events: above FILE_PAUSE_ABOVE queued bytes the loop waits for "bufferedamountlow". An early
   * answer is a refusal (limit, timeout): the rest is not sent.
   */
  private async sendFrames(
    ch: RTCDataChannel,
    file: OutgoingFile,
    bytes: Uint8Array,
    answered: () => boolean,
  ): Promise<void> {
    ch.bufferedAmountLowThreshold = FILE_RESUME_BELOW;
    const progress = this.progressReporter(file.transferId, file.name, file.size);
    for (let at = 0; at < bytes.length && !answered(); at += file.chunkBytes) {
      if (ch.bufferedAmount > FILE_PAUSE_ABOVE) await drained(ch);
      if (ch.readyState !== 'open') throw new Error('DataChannel closed');
      const end = Math.min(bytes.length, at + file.chunkBytes);
      ch.send(bytes.subarray(at, end) as Uint8Array<ArrayBuffer>);
      progress(Math.max(0, end - ch.bufferedAmount), end === bytes.length);
    }
  }

  /** The start and the Base64 chunks of a file; an early answer is a refusal (limit, timeout): the rest is not sent. */
  private async sendFileMessages(
    link: MessageLink,
    file: OutgoingFile,
    bytes: Uint8Array,
    answered: () => boolean,
  ): Promise<void> {
    const { name, size, transferId, total } = file;
    await link.send(await this.fileStart(file));
    const progress = this.progressReporter(transferId, name, size);
    for (let index = 0; index < total && !answered(); index++) {
      if (!link.open) throw new Error('DataChannel closed');
      await link.send({ type: 'file-chunk', transferId, index, chunk: textChunkAt(bytes, index), total });
      progress(Math.min(size, (index + 1) * TEXT_CHUNK_BYTES), index + 1 === total);
    }
  }

  /**
   * "file-progress" for one transfer, at most every FILE_PROGRESS_MS (and always the last): the
   * bar and its speed move smoothly without an event per chunk.
   */
  private progressReporter(transferId: string, name: string, size: number): (bytes: number, last: boolean) => void {
    let lastAt = -Infinity;
    return (bytes, last) => {
      const now = performance.now();
      if (!last && now - lastAt < FILE_PROGRESS_MS) return;
      lastAt = now;
      const progress = size > 0 ? Math.round((bytes / size) * 100) : 100;
      this.emit('file-progress', { transferId, name, progress, bytes, size });
    };
  }

  private fileSent(file: OutgoingFile): string {
    void notifier.send('전송 완료', file.name);
    this.emit('file-sent', { name: file.name, transferId: file.transferId });
    return file.transferId;
  }

  /** Sends one file on a link shared by all transfers; resolves when the receiver confirmed it. */
  private async sendFileOver(link: MessageLink, name: string, bytes: Uint8Array): Promise<string> {
    const file = this.announceFile(name, bytes, 0);
    const { transferId } = file;
    let answered = false;
    const ack = new Promise<{ ok: boolean; error?: string }>((resolve, reject) => {
      this.pendingAcks.set(transferId, { resolve, reject });
    });
    ack.then(
      () => (answered = true),
      () => (answered = true),
    );
    try {
      await this.sendFileMessages(link, file, bytes, () => answered);
      const result = await ack;
      if (!result.ok) throw new Error(result.error || FILE_DAMAGED);
    } finally {
      this.pendingAcks.delete(transferId);
    }
    return this.fileSent(file);
  }

  async sendFileFromClipboard(): Promise<string | null> {
    const file = await clipboardBridge.getFiles({ throwErrors: true });
    if (!file) return null;
    await this.sendFile(file.name, file.data, file.size);
    return file.name;
  }

  async sendFileFromPicker(file: File): Promise<string> {
    await this.sendBytes(file.name, new Uint8Array(await file.arrayBuffer()));
    return file.name;
  }

  /** A peer's per-transfer channel: its "file-start", then its binary frames (or "file-chunk" texts). */
  private acceptFileChannel(ch: RTCDataChannel): void {
    this.fileChannels.add(ch);
    ch.binaryType = 'arraybuffer';
    const link = channelLink(ch);
    let transferId = '';
    ch.onmessage = (e) => {
      if (typeof e.data !== 'string') {
        // Taken at once, in arrival order; the last one finishes the transfer.
        if (transferId && e.data instanceof ArrayBuffer) void this.onFileFrame(transferId, e.data);
        return;
      }
      try {
        const msg = JSON.parse(e.data);
        if (!msg || typeof msg !== 'object') return;
        if (msg.type === 'file-start' && !transferId) transferId = str(msg.transferId);
        this.onFileMessage(msg, link).catch(() => {});
      } catch {
        /* ignored */
      }
    };
    ch.onclose = () => this.fileChannels.delete(ch);
  }

  private async onFileFrame(transferId: string, data: ArrayBuffer): Promise<void> {
    const step = await this.receiver.frame(transferId, data);
    if (step) await this.onFileStep(step);
  }

  private async onFileMessage(msg: Record<string, unknown>, reply: MessageLink | null): Promise<void> {
    let step;
    if (msg.type === 'file-start') {
      const transferId = str(msg.transferId);
      if (!transferId || this.fileReplies.has(transferId)) return;
      this.fileReplies.set(transferId, reply);
      const name = str(msg.fileName, 'file');
      const size = Number(msg.size) || 0;
      this.emit('file-receiving', { name, size, transferId });
      step = await this.receiver.start(msg);
      if (!step || step.kind === 'done') {
        const epoch = this.epoch;
        void this.askConsent(transferId, name, size).then((ok) => {
          if (ok || epoch !== this.epoch) return;
          this.receiver.cancel(transferId);
          void this.onFileStep({ kind: 'damaged', transferId, name, error: FILE_REFUSED });
        });
      }
    } else if (msg.type === 'file-chunk') {
      step = await this.receiver.chunk(msg);
    }
    if (step) await this.onFileStep(step);
  }

  private async onFileStep(step: ReceiveStep): Promise<void> {
    const reply = this.fileReplies.get(step.transferId);
    const ack = (ok: boolean, error?: string) => {
      this.fileReplies.delete(step.transferId);
      try {
        if (reply?.open) reply.send({ type: 'file-ack', transferId: step.transferId, ok, error }).catch(() => {});
      } catch {
        /* ignored */
      }
    };
    if (step.kind === 'progress') {
      let report = this.receiveProgress.get(step.transferId);
      if (!report) {
        report = this.progressReporter(step.transferId, step.name, step.size);
        this.receiveProgress.set(step.transferId, report);
      }
      report(step.bytes, false);
      return;
    }
    this.receiveProgress.delete(step.transferId);
    if (step.kind === 'damaged') {
      console.warn('[RTC] received file not kept:', step.name, step.error);
      this.emit('file-failed', { name: step.name, transferId: step.transferId, error: step.error });
      ack(false, step.error);
      return;
    }
    const accepted = await (this.fileConsents.get(step.transferId) ?? Promise.resolve(false));
    this.fileConsents.delete(step.transferId);
    if (!accepted) return; // answered when the user refused
    this.emit('file-progress', {
      transferId: step.transferId,
      name: step.name,
      progress: 100,
      bytes: step.size,
      size: step.size,
    });
    let kept: string;
    try {
      kept = await this.deliverFile(step);
    } catch (e) {
      const error = e instanceof Error ? e.message : String(e);
      console.warn('[RTC] received file not kept:', step.name, error);
      this.emit('file-failed', { name: step.name, transferId: step.transferId, error });
      ack(false, error);
      return;
    }
    this.emit('file-received', { name: kept, size: step.size, transferId: step.transferId });
    ack(true);
  }

  /**
   * Asks the user whether to take an incoming file (accept, refuse, or accept every file of this
   * session); resolves with the answer (false after no answer for a minute). The caller ends a
   * refused transfer and tells the sender.
   */
  private askConsent(transferId: string, name: string, size: number): Promise<boolean> {
    if (this.acceptFilesAlways) {
      const yes = Promise.resolve(true);
      this.fileConsents.set(transferId, yes);
      return yes;
    }
    const decided = new Promise<boolean>((resolve) => {
      const timer = setTimeout(() => answer('refuse'), FILE_OFFER_MS);
      const answer = (d: FileDecision) => {
        clearTimeout(timer);
        if (!this.offerAnswers.delete(transferId)) return;
        if (d === 'always') this.acceptFilesAlways = true;
        resolve(d !== 'refuse');
        this.emit('file-offer-closed', { transferId });
      };
      this.offerAnswers.set(transferId, answer);
    });
    this.fileConsents.set(transferId, decided);
    this.emit('file-offer', { transferId, name, size });
    return decided;
  }

  /**
   * A file the viewer sends to a native host session, which the app receives, checks and keeps
   * itself: this page asks its user about the offer and shows progress and the outcome.
   */
  private onNativeFileEvent(p: Record<string, unknown>): void {
    const transferId = str(p.transferId);
    if (!transferId) return;
    const name = str(p.name, 'file');
    const size = Number(p.size) || 0;
    switch (p.kind) {
      case 'offer': {
        const peer = this.peerId;
        this.emit('file-receiving', { name, size, transferId });
        void this.askConsent(transferId, name, size).then((accept) => {
          this.fileConsents.delete(transferId);
          invoke('host_session_file_decision', { peerId: peer, transferId, accept }).catch((e) =>
            console.warn('[RTC] host_session_file_decision failed:', e),
          );
        });
        return;
      }
      case 'progress': {
        let report = this.receiveProgress.get(transferId);
        if (!report) {
          report = this.progressReporter(transferId, name, size);
          this.receiveProgress.set(transferId, report);
        }
        report(Number(p.bytes) || 0, false);
        return;
      }
      case 'done':
        this.receiveProgress.delete(transferId);
        this.emit('file-progress', { transferId, name, progress: 100, bytes: size, size });
        this.emit('file-received', { name, size, transferId });
        return;
      case 'failed':
        this.receiveProgress.delete(transferId);
        // Still asked about: the question goes (its answer is no longer wanted).
        this.offerAnswers.get(transferId)?.('refuse');
        this.fileConsents.delete(transferId);
        console.warn('[RTC] received file not kept:', name, p.error);
        this.emit('file-failed', { name, transferId, error: str(p.error, FILE_DAMAGED) });
        return;
      default:
    }
  }

  /** The user's answer to a "file-offer" event. */
  answerFileOffer(transferId: string, decision: FileDecision): void {
    this.offerAnswers.get(transferId)?.(decision);
  }

  /** Keeps a verified file: the desktop app's download folder, else a browser download. Answers the name kept. */
  private async deliverFile(file: Extract<ReceiveStep, { kind: 'done' }>): Promise<string> {
    const { name, size, sha256 } = file;
    if (isShell()) {
      const base64 = file.base64 ?? bytesToBase64(file.bytes);
      return (await clipboardBridge.receiveFile(name, base64, { size, sha256 })).name;
    }
    // A Blob address: data addresses of several megabytes are refused as downloads.
    const blob = new Blob([file.bytes as unknown as BlobPart], { type: 'application/octet-stream' });
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.style.display = 'none';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
    return name;
  }

  // --- monitors -------------------------------------------------------------------------------

  private async sendMonitorList(): Promise<void> {
    const ch = this.dc;
    if (!ch || ch.readyState !== 'open') return;
    // Only the monitor the capture shows: the viewer offers no switch this host cannot make.
    const monitors = (await monitorControl.list()).filter((m) => m.index === WEB_CAPTURE_MONITOR);
    if (monitors.length > 0 && ch.readyState === 'open') ch.send(JSON.stringify({ type: 'monitor-list', monitors }));
  }

  /**
   * The web view's capture cannot be pointed at another monitor (the browser picks its source
   * without a picker), so a request for another one is refused: moving only the input would
   * put the viewer's clicks where the viewer cannot see. The native host path switches monitors.
   */
  private async onSwitchMonitor(msg: Record<string, unknown>): Promise<void> {
    const index = Number(msg.monitorIndex);
    if (!this.pc || !isShell() || this.role !== 'host' || !Number.isInteger(index)) return;
    if (index !== WEB_CAPTURE_MONITOR) {
      console.warn('[RTC] monitor switch refused: this capture shows monitor', WEB_CAPTURE_MONITOR + 1);
      await this.sendMonitorList();
      return;
    }
    await monitorControl.switch(index);
    this.emit('monitor-switched', { monitorIndex: index });
  }

  requestMonitorSwitch(index: number): void {
    this.sendControl({ type: 'switch-monitor', monitorIndex: index });
  }

  requestMonitorList(): void {
    this.sendControl({ type: 'get-monitors' });
  }

  private sendControl(msg: Record<string, unknown>): void {
    if (this.dc?.readyState !== 'open') return;
    try {
      this.dc.send(JSON.stringify(msg));
    } catch {
      /* ignored */
    }
  }

  // --- input ----------------------------------------------------------------------------------

  sendInput(event: Record<string, unknown>): void {
    const keys = this.keyDC;
    // Keys follow the control channel: without it everything goes through the server.
    if (keys?.readyState === 'open' && this.dc?.readyState === 'open' && RELIABLE_INPUT.has(String(event.eventType))) {
      try {
        keys.send(JSON.stringify(event));
        return;
      } catch {
        /* falls back to the input channel */
      }
    }
    const ch = this.dc;
    if (ch && ch.readyState === 'open') {
      try {
        const compact = writeCompact(event);
        if (compact) {
          try {
            ch.send(compact);
            return;
          } catch {
            /* fall back to JSON text */
          }
        }
        ch.send(JSON.stringify(event));
      } catch {
        /* ignored: input is best effort */
      }
      return;
    }
    if (this.peerId) this.deps.signaling.send({ ...event, type: 'input_event', targetId: this.peerId });
  }

  // --- media elements, quality ----------------------------------------------------------------

  bindVideo(el: HTMLVideoElement | null): void {
    this.videoEl = el;
    this.attachVideo();
  }

  bindCanvas(el: HTMLCanvasElement | null): void {
    this.canvasEl = el;
    if (el && this.lowLatDecoder) this.lowLatDecoder.attachCanvas(el);
  }

  /** A viewer asks its host for `level`; a host applies it to what it sends. */
  setQuality(level: Quality): void {
    if (this.role === 'viewer') {
      this.viewerQuality = level;
      this.sendControl({ type: 'set-quality', quality: level });
      this.emit('quality-changed', { quality: level });
      return;
    }
    this.applyQuality(level);
  }

  private applyQuality(level: Quality): void {
    const cap = Math.max(0, readInt(KEYS.maxBandwidthMbps, 0)) * 1_000_000;
    const sender = this.pc?.getSenders().find((s) => s.track?.kind === 'video');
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
    const enc = this.lowLatEncoder;
    if (enc) {
      if (level === 'auto') {
        if (!this.autoBitrate) this.autoBitrate = new AutoBitrateController(enc);
        if (cap > 0) enc.updateBitrate(cap);
      } else {
        this.autoBitrate = null;
        const b = QUALITY_LEVELS[level].maxBitrate;
        enc.updateBitrate(cap > 0 ? Math.min(b, cap) : b);
      }
    }
    this.emit('quality-changed', { quality: level });
  }

  // --- statistics and reconnect ---------------------------------------------------------------

  private startStats(): void {
    this.stopStats();
    this.prevCounters = ZERO_COUNTERS;
    this.statsInterval = setInterval(() => void this.pollStats(), STATS_INTERVAL_MS);
  }

  private stopStats(): void {
    if (this.statsInterval) clearInterval(this.statsInterval);
    this.statsInterval = null;
  }

  private async pollStats(): Promise<void> {
    const pc = this.pc;
    if (!pc || pc.connectionState !== 'connected') {
      this.stopStats();
      return;
    }
    try {
      const report = await pc.getStats();
      if (this.pc !== pc) return;
      const { stats, counters } = computeStats(
        report.values() as Iterable<Record<string, unknown>>,
        this.prevCounters,
        STATS_INTERVAL_MS / 1000,
      );
      this.prevCounters = counters;
      this.emit('stats', stats);
      if (this.lowLatEncoder && this.autoBitrate)
        this.autoBitrate.tick(stats.latencyMs, this.videoDC?.bufferedAmount ?? 0);
    } catch {
      /* ignored for this poll */
    }
  }

  private scheduleReconnect(): void {
    if (this.reconnectTimer) return;
    this.reconnectAttempts++;
    this.state = 'reconnecting';
    this.emit('reconnecting', { attempt: this.reconnectAttempts });
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      // Only for the session this side still shows: never a connection nobody sees.
      const shown = this.deps.sessionPeerId();
      if (!this.peerId || !shown || compactId(shown) !== this.peerId) {
        this.giveUp('session-gone');
        return;
      }
      this.deps.signaling.send({ type: 'screen_request', targetId: this.peerId });
    }, this.reconnectAttempts * 2000);
  }

  private startLostTimer(reason: string): void {
    if (this.lostTimer) return;
    this.lostTimer = setTimeout(() => {
      this.lostTimer = null;
      this.giveUp(reason);
    }, RECONNECT_WINDOW_MS);
  }

  private clearLostTimer(): void {
    if (this.lostTimer) clearTimeout(this.lostTimer);
    this.lostTimer = null;
  }

  /** Ends a session that cannot go on: tells the peer, tears down, and lets the UI end it. */
  private giveUp(reason: string): void {
    if (this.role === null && this.peerId === null) return;
    this.disconnect();
    this.emit('disconnected', { reason });
  }

  // --- tear-down ------------------------------------------------------------------------------

  disconnect(): void {
    if (this.peerId) this.deps.signaling.send({ type: 'disconnect', sessionId: this.peerId });
    this.cleanup();
    this.emit('cleanup');
  }

  cleanup(): void {
    this.epoch++;
    // Either host path: the native session ends and no input stays held down.
    if (isShell() && this.role === 'host') this.stopNativeSession(this.peerId);
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.clearLostTimer();
    this.stopCapture(this.localStream);
    this.closePc();
    this.remoteStream = null;
    this.localStream = null;
    if (this.videoEl) this.videoEl.srcObject = null;
    this.peerId = null;
    this.role = null;
    this.nativeSession = false;
    this.nativeTransferOpen = false;
    this.failPendingAcks();
    this.reconnectAttempts = 0;
    this.receiver.clear();
    this.fileReplies.clear();
    this.receiveProgress.clear();
    for (const answer of [...this.offerAnswers.values()]) answer('refuse');
    this.offerAnswers.clear();
    this.fileConsents.clear();
    this.acceptFilesAlways = false;
    this.viewerQuality = null;
    this.isSendingFile = false;
    this.monitors = [];
    this.heldCandidates = [];
    this.state = 'idle';
    this.notify();
  }

  /** Stops listening to signaling (tests and page unload). */
  dispose(): void {
    this.unsubscribeSignaling();
  }
}
