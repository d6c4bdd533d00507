// One WebSocket connection to the signaling server per UI: registration, reconnect with
// back-off, and delivery of every incoming message to the subscribed handlers in order.
import { registerProofText, sign, type DeviceIdentity } from '../lib/identity';
import { hostnameFor, type ClientMessage, type ServerMessage } from './protocol';

export type SignalingHandler = (msg: ServerMessage) => void;

export const RECONNECT_DELAYS = [1000, 2000, 4000, 8000, 16000];
/** Bounds of the wait before a registration the server was too busy for is sent again. */
export const REGISTER_RETRY_MIN_MS = 500;
export const REGISTER_RETRY_MAX_MS = 60_000;

/** Close code the server uses when a newer socket registered the same device. */
export const CLOSE_REPLACED = 1008;

export interface SignalingClientOptions {
  /** Endpoint for the next socket; read each time a socket is opened. */
  url: () => string;
  /** The older device secret: sent while the id may still be bound to it ('' once it is not). */
  deviceKey: () => string;
  /** The signing key the id is bound to; registration signs the server's challenge with it. */
  identity?: () => Promise<DeviceIdentity>;
  createSocket?: (url: string) => WebSocket;
}

export class SignalingClient {
  private ws: WebSocket | null = null;
  private readonly handlers = new Set<SignalingHandler>();
  private reconnectAttempt = 0;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private registerRetryTimer: ReturnType<typeof setTimeout> | null = null;
  private isIntentionallyClosed = false;
  private deviceId = '';
  private devicePassword = '';
  private connected = false;
  private latestTurnToken = '';
  /** The open socket's registration challenge ('' until the server sent one). */
  private challenge = '';

  constructor(private readonly opts: SignalingClientOptions) {}

  get isConnected(): boolean {
    return this.connected;
  }

  /** The proof of a running session the TURN-credential endpoint asks for: the latest the server sent. */
  get turnToken(): string {
    return this.latestTurnToken;
  }

  connect(deviceId: string, password?: string): void {
    const pw = password ?? '';
    // An open socket only needs a fresh registration when what it registered changed
    // (a new password, or a new id after the old one was refused).
    const refreshOnly =
      (deviceId !== this.deviceId || pw !== this.devicePassword) && this.ws?.readyState === WebSocket.OPEN;
    this.deviceId = deviceId;
    this.devicePassword = pw;
    this.isIntentionallyClosed = false;
    if (refreshOnly) {
      this.sendRegister();
      return;
    }
    this.doConnect();
  }

  disconnect(): void {
    this.isIntentionallyClosed = true;
    this.clearReconnect();
    const ws = this.ws;
    this.ws = null;
    this.connected = false;
    if (ws) {
      try {
        ws.close(1000, 'Client disconnect');
      } catch {
        /* already closed */
      }
    }
  }

  send(message: ClientMessage | Record<string, unknown>): void {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) {
      this.ws.send(JSON.stringify(message));
    } else {
      console.warn('[WS] Cannot send - not connected');
    }
  }

  subscribe(handler: SignalingHandler): () => void {
    // A wrapper keeps two subscriptions of the same function independent.
    const entry: SignalingHandler = (m) => handler(m);
    this.handlers.add(entry);
    return () => {
      this.handlers.delete(entry);
    };
  }

  private sendRegister(): void {
    const msg: Record<string, unknown> = {
      type: 'register',
      id: this.deviceId,
      password: this.devicePassword,
      hostname: hostnameFor(navigator.userAgent),
      platform: navigator.platform,
    };
    const secret = this.opts.deviceKey();
    if (secret) msg.deviceKey = secret;
    if (!this.opts.identity) {
      this.send(msg);
      return;
    }
    const ws = this.ws;
    const challenge = this.challenge;
    void (async () => {
      const identity = await this.opts.identity!();
      msg.publicKey = identity.publicKey;
      // Without a challenge the server answers with one, and the registration is sent again signed.
      if (challenge) msg.signature = await sign(identity, registerProofText(challenge, String(msg.id)));
      if (this.ws === ws) this.send(msg);
    })().catch((e: unknown) => console.error('[WS] registration not signed:', e));
  }

  private dispatch(msg: ServerMessage): void {
    // Sent to both members when a session starts; good while it lasts.
    const token = (msg as { turnToken?: unknown }).turnToken;
    if (typeof token === 'string' && token) this.latestTurnToken = token;
    for (const h of [...this.handlers]) {
      try {
        h(msg);
      } catch (e) {
        console.error('[WS] Handler error:', e);
      }
    }
  }

  private doConnect(): void {
    const cur = this.ws;
    if (cur && (cur.readyState === WebSocket.OPEN || cur.readyState === WebSocket.CONNECTING)) return;
    let ws: WebSocket;
    try {
      const url = this.opts.url();
      ws = this.opts.createSocket ? this.opts.createSocket(url) : new WebSocket(url);
    } catch (e) {
      console.error('[WS] Connection failed:', e);
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      console.info('[WS] Connected to signaling server');
      this.connected = true;
      this.reconnectAttempt = 0;
      this.challenge = '';
      this.sendRegister();
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (this.ws !== ws) return;
      let msg: ServerMessage;
      try {
        const parsed = JSON.parse(typeof ev.data === 'string' ? ev.data : '');
        if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed) || typeof parsed.type !== 'string') {
          throw new Error('not a message object');
        }
        msg = parsed as ServerMessage;
      } catch (e) {
        console.warn('[WS] Failed to parse message:', e);
        return;
      }
      console.debug('[WS] Received:', msg.type);
      if (msg.type === 'register_challenge' && typeof msg.challenge === 'string' && msg.challenge) {
        this.challenge = msg.challenge;
        this.sendRegister();
        return;
      }
      if (msg.type === 'error' && msg.code === 'busy' && typeof msg.retryAfterMs === 'number') {
        this.retryRegister(ws, msg.retryAfterMs);
      }
      this.dispatch(msg);
    };
    ws.onclose = (ev: CloseEvent) => {
      if (this.ws !== ws) return; // a socket we let go of on purpose
      console.info('[WS] Disconnected:', ev.code, ev.reason);
      this.ws = null;
      this.connected = false;
      this.dispatch({ type: 'server_disconnected' });
      if (ev.code === CLOSE_REPLACED) {
        // The same device registered on a newer socket (another window of this profile). Taking
        // the id back would make both windows take turns forever; the newer one keeps it.
        console.warn('[WS] Replaced by a newer connection of this device; not reconnecting');
        return;
      }
      if (!this.isIntentionallyClosed) this.scheduleReconnect();
    };
    ws.onerror = (ev: Event) => {
      if (this.ws !== ws) return;
      console.warn('[WS] Error:', ev.type);
      this.connected = false;
    };
  }

  /** The server could not take the registration now: register again on the same socket later. */
  private retryRegister(ws: WebSocket, retryAfterMs: number): void {
    if (this.registerRetryTimer !== null) return;
    const base = Math.min(Math.max(retryAfterMs, REGISTER_RETRY_MIN_MS), REGISTER_RETRY_MAX_MS);
    // Spread the retries of many clients refused at the same moment.
    const delay = base + Math.floor(Math.random() * base * 0.5);
    this.registerRetryTimer = setTimeout(() => {
      this.registerRetryTimer = null;
      if (this.ws === ws && ws.readyState === WebSocket.OPEN) this.sendRegister();
    }, delay);
  }

  private scheduleReconnect(): void {
    if (this.reconnectTimer !== null) return;
    const delay = RECONNECT_DELAYS[Math.min(this.reconnectAttempt, RECONNECT_DELAYS.length - 1)];
    console.info(`[WS] Reconnecting in ${delay}ms (attempt ${this.reconnectAttempt + 1})`);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.reconnectAttempt++;
      this.doConnect();
    }, delay);
  }

  private clearReconnect(): void {
    if (this.registerRetryTimer !== null) {
      clearTimeout(this.registerRetryTimer);
      this.registerRetryTimer = null;
    }
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
  }
}
