// A data channel as the RTC parts use it: it records what is sent, and the test opens it and
// hands it what the peer sent.
export class FakeChannel extends EventTarget {
  readyState = 'connecting';
  binaryType = 'blob';
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  constructor(public label: string) {
    super();
  }
  send(d: unknown) {
    this.sent.push(d);
  }
  close() {
    this.readyState = 'closed';
  }
  open() {
    this.readyState = 'open';
    this.onopen?.();
  }
  /** What the peer sent: JSON text of `msg`, or bytes as they are. */
  receive(msg: unknown) {
    this.onmessage?.({ data: msg instanceof ArrayBuffer || typeof msg === 'string' ? msg : JSON.stringify(msg) });
  }
  texts(): Record<string, unknown>[] {
    return this.sent.filter((d): d is string => typeof d === 'string').map((d) => JSON.parse(d));
  }
}
