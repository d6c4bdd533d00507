// The desktop app's native host session, seen from its page: started and stopped through the
// commands, its signaling bridged between the app and the server, its end followed, and the
// viewer's clipboard text and files it carries handled here as on the web host path.
import { invoke, listen } from '../lib/platform';
import { compactId } from '../lib/format';
import { readMessage, type PeerMessage } from './controlProtocol';
import type { MessageLink } from './links';
import { checkDescription, signDescription } from './sessionIdentity';
import { readProofMessage, type ProofMessage, type ProofSdps } from './unattendedProof';
import { sessionOf, type RtcContext } from './sessionStore';

/** The least time between two native sessions started again for the same viewer's requests. */
const NATIVE_REOFFER_MIN_MS = 5000;

/**
 * Whether `start_host_session`'s answer says the desktop takes no input from the viewer (a
 * Wayland desktop whose portal offered or granted no pointer and keyboard): the picture is
 * shared, control is not.
 */
export function inputUnavailable(answer: unknown): boolean {
  return (
    typeof answer === 'object' && answer !== null && (answer as { inputAvailable?: unknown }).inputAvailable === false
  );
}

export interface NativeHostHooks {
  /** The current connection's number: a step of an older one does nothing. */
  epoch(): number;
  /** The session cannot go on (the native session closed by itself). */
  giveUp(reason: string): void;
  /** The clipboard and file channel to the viewer opened. */
  onTransferOpen(): void;
  /** The desktop takes no input from the viewer: only the picture is shared. */
  onInputUnavailable(): void;
  onFileEvent(p: Record<string, unknown>): void;
  onTransferMessage(msg: PeerMessage, link: MessageLink): void;
  /** A password proof message from the viewer (an unattended session). */
  onProofMessage(msg: ProofMessage): void;
  /** A native session for `peer` runs (it started with no rights). */
  onStarted(peer: string): void;
}

export class NativeHost {
  /** The native session owns this side's connection. */
  active = false;
  /** Its clipboard and file channel to the viewer is open. */
  private transferOpen = false;
  private lastReoffer = 0;
  /** Signaling each way passes one message at a time, in order, through its check or signature. */
  private inbound: Promise<void> = Promise.resolve();
  private outbound: Promise<void> = Promise.resolve();
  /** The native session's latest offer and the viewer's answer to it, as they passed this page. */
  private offerSdp = '';
  private answerSdp = '';

  constructor(
    private readonly ctx: RtcContext,
    private readonly hooks: NativeHostHooks,
  ) {}

  /** In the desktop app: stops a session left by an earlier page, and follows the app's events. */
  install(): void {
    // A native session that outlived an earlier instance of this page is nobody's any more.
    this.stop(null);
    void this.followSessionEnd();
    void this.followTransfers();
    void this.bridgeSignalingOut();
  }

  /** The native host fetches its own TURN credentials: it needs the same token. */
  tokenArg(): { turnToken?: string } {
    const token = this.ctx.deps.turnToken?.() ?? '';
    return token ? { turnToken: token } : {};
  }

  /** Starts the native session for `peer`; false when it cannot (the web path takes over). */
  async start(peer: string): Promise<boolean> {
    const epoch = this.hooks.epoch();
    let answer: unknown;
    try {
      answer = await invoke('start_host_session', { peerId: peer, ...this.tokenArg() });
    } catch (e) {
      console.error('[RTC] native host failed, falling back to webview:', e);
      return false;
    }
    const s = sessionOf(this.ctx);
    if (epoch !== this.hooks.epoch() || s.role !== 'host' || s.peerId !== peer) {
      // Ended while the native session was starting.
      this.stop(peer);
      return true;
    }
    this.active = true;
    console.info('[RTC] native host session owns the peer connection');
    this.hooks.onStarted(peer);
    if (inputUnavailable(answer)) this.hooks.onInputUnavailable();
    return true;
  }

  /** Closes the native host session (of `peer`, or any) and releases held input; never throws. */
  stop(peer: string | null): void {
    invoke('stop_host_session', peer ? { peerId: peer } : {}).catch((e) =>
      console.warn('[RTC] stop_host_session failed:', e),
    );
  }

  /** The SDPs of the native session's connection (its offer, the viewer's answer). */
  sdps(): ProofSdps {
    return { offer: this.offerSdp, answer: this.answerSdp };
  }

  /** A password proof message to the viewer, on the native session's clipboard and file channel. */
  sendProof(peer: string, msg: ProofMessage): void {
    invoke('host_session_send', { peerId: peer, message: msg }).catch((e) =>
      console.warn('[RTC] proof message not sent:', e),
    );
  }

  /** Hands a signaling message from the viewer to the native session. */
  forward(msg: Record<string, unknown>): void {
    this.inbound = this.inbound.then(async () => {
      const identity = this.ctx.deps.identity;
      if (msg.type === 'answer' && identity) {
        const peer = compactId(typeof msg.fromId === 'string' ? msg.fromId : '');
        const sdp = typeof msg.sdp === 'string' ? msg.sdp : '';
        // The native session applies only an answer the viewer the session is bound to signed.
        if (!(await checkDescription(identity, 'host', peer, sdp, msg.signature))) return;
      }
      if (msg.type === 'answer' && typeof msg.sdp === 'string') this.answerSdp = msg.sdp;
      await invoke('signaling_in', { msg, ...this.tokenArg() }).catch((e) =>
        console.error('[RTC] signaling_in failed:', e),
      );
    });
  }

  /**
   * The viewer's connection never started (it asks again after waiting): a new native session
   * takes the slot and offers afresh. At most one every few seconds, whatever the viewer sends.
   */
  reoffer(peer: string): void {
    const now = Date.now();
    if (now - this.lastReoffer < NATIVE_REOFFER_MIN_MS) return;
    this.lastReoffer = now;
    console.info('[RTC] screen_request from the viewer: the native session offers again');
    const epoch = this.hooks.epoch();
    invoke('start_host_session', { peerId: peer, ...this.tokenArg() })
      .then(() => {
        // Ended while it was starting: nothing may run on.
        if (epoch !== this.hooks.epoch() || sessionOf(this.ctx).peerId !== peer) this.stop(peer);
        else this.hooks.onStarted(peer);
      })
      .catch((e) => console.error('[RTC] native re-offer failed:', e));
  }

  /** Its clipboard and file channel to the viewer is open. */
  get linkOpen(): boolean {
    return this.transferOpen;
  }

  /** The native session to the current viewer as a link; closed once the session or its channel is gone. */
  link(): MessageLink {
    const peer = sessionOf(this.ctx).peerId;
    const epoch = this.hooks.epoch();
    const live = () =>
      epoch === this.hooks.epoch() && this.transferOpen && peer !== null && peer === sessionOf(this.ctx).peerId;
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

  /** The session ends: a host's native session (of either path) stops and no input stays held down. */
  end(wasHost: boolean, peer: string | null): void {
    if (wasHost) this.stop(peer);
    this.active = false;
    this.transferOpen = false;
    this.offerSdp = '';
    this.answerSdp = '';
  }

  /** A native host session's peer, while this page shows that session (or is starting it). */
  private isNativePeer(peerId: unknown): boolean {
    const s = sessionOf(this.ctx);
    return (
      s.role === 'host' &&
      (this.active || s.state === 'native-handshake') &&
      typeof peerId === 'string' &&
      compactId(peerId) === s.peerId
    );
  }

  private async bridgeSignalingOut(): Promise<void> {
    try {
      const off = await listen('signaling-out', (payload) => {
        if (payload && typeof payload === 'object' && !Array.isArray(payload)) {
          const msg = payload as Record<string, unknown>;
          this.outbound = this.outbound.then(() => this.sendSigned(msg));
        }
      });
      if (off) console.info('[RTC] signaling-out bridge installed');
    } catch (e) {
      console.warn('[RTC] signaling-out bridge unavailable:', e);
    }
  }

  /** The native session's offers (first ones, re-offers, ICE restarts) leave signed by this device. */
  private async sendSigned(msg: Record<string, unknown>): Promise<void> {
    const identity = this.ctx.deps.identity;
    if (msg.type === 'offer' && identity) {
      const peer = compactId(typeof msg.targetId === 'string' ? msg.targetId : '');
      const signature = await signDescription(identity, 'host', peer, typeof msg.sdp === 'string' ? msg.sdp : '');
      if (signature === null) {
        console.warn('[RTC] native offer not sent: no key to sign it with');
        return;
      }
      msg = { ...msg, signature };
    }
    // The password proof binds what the viewer gets: the offer as it leaves.
    if (msg.type === 'offer' && typeof msg.sdp === 'string') {
      this.offerSdp = msg.sdp;
      this.answerSdp = '';
    }
    this.ctx.deps.signaling.send(msg);
  }

  /** The native session closed by itself (its connection ended): the session shown ends too. */
  private async followSessionEnd(): Promise<void> {
    try {
      await listen('host-session-ended', (payload) => {
        const p = (payload ?? {}) as { peerId?: unknown; reason?: unknown };
        if (!this.active || typeof p.peerId !== 'string' || compactId(p.peerId) !== sessionOf(this.ctx).peerId) return;
        console.info('[RTC] native host session ended:', p.reason);
        this.hooks.giveUp(typeof p.reason === 'string' ? p.reason : 'closed');
      });
    } catch (e) {
      console.warn('[RTC] host-session-ended unavailable:', e);
    }
  }

  /**
   * The native session carries clipboard text and files between the viewer and this page, which
   * handles them as on its own host path (consent, checks, limits) and answers through it.
   */
  private async followTransfers(): Promise<void> {
    try {
      await listen('host-session-channel', (payload) => {
        const p = (payload ?? {}) as { peerId?: unknown; open?: unknown };
        if (!this.isNativePeer(p.peerId) || p.open !== true) return;
        this.transferOpen = true;
        this.hooks.onTransferOpen();
      });
      await listen('host-session-file', (payload) => {
        const p = (payload ?? {}) as Record<string, unknown>;
        if (this.isNativePeer(p.peerId)) this.hooks.onFileEvent(p);
      });
      await listen('host-session-message', (payload) => {
        const p = (payload ?? {}) as { peerId?: unknown; message?: unknown };
        if (!this.isNativePeer(p.peerId)) return;
        const proof = readProofMessage(p.message);
        if (proof) {
          this.hooks.onProofMessage(proof);
          return;
        }
        const decoded = readMessage(p.message);
        if (decoded?.kind === 'message') this.hooks.onTransferMessage(decoded.msg, this.link());
      });
    } catch (e) {
      console.warn('[RTC] native clipboard and file bridge unavailable:', e);
    }
  }
}
