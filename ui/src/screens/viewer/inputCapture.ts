// Viewer input capture: pointer, wheel and keys over the remote picture become input events.
// Hover moves are coalesced to one per display frame; drags send every coalesced sample; a press
// or release first flushes a pending move so events stay in order.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Position {
  nx: number;
  ny: number;
  x: number;
  y: number;
}

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

/** Position of a page point inside `box`, as fractions and as pixels of a frame of the given size. */
export function normalize(clientX: number, clientY: number, box: Box, frameW: number, frameH: number): Position {
  const nx = clamp01(box.width > 0 ? (clientX - box.left) / box.width : 0);
  const ny = clamp01(box.height > 0 ? (clientY - box.top) / box.height : 0);
  const w = frameW > 0 ? frameW : box.width;
  const h = frameH > 0 ? frameH : box.height;
  return { nx, ny, x: Math.round(nx * w), y: Math.round(ny * h) };
}

/** The monitor a Ctrl+Alt+digit key asks for (0-based), or null. */
export function monitorHotkey(
  e: Pick<KeyboardEvent, 'ctrlKey' | 'altKey' | 'code' | 'key'>,
  monitorCount: number,
): number | null {
  if (!e.ctrlKey || !e.altKey) return null;
  const m = /^(?:Digit|Numpad)([1-9])$/.exec(e.code) ?? /^([1-9])$/.exec(e.key);
  if (!m) return null;
  const digit = Number(m[1]);
  return digit <= monitorCount ? digit - 1 : null;
}

/** The host turns a wheel delta into round(delta / 40) notches: 40 is one notch on every host. */
export const HOST_UNITS_PER_NOTCH = 40;
/** Pixels or lines of one wheel notch when the event carries no notch count of its own. */
const PIXELS_PER_NOTCH = 120;
const LINES_PER_NOTCH = 3;

type WheelInput = Pick<WheelEvent, 'deltaX' | 'deltaY' | 'deltaMode'> & { wheelDeltaX?: number; wheelDeltaY?: number };

/**
 * Whole wheel notches of a stream of wheel events: a mouse wheel's notch is one notch; the fine
 * deltas of a touchpad add up until they make one, the rest kept for the next event.
 */
export class WheelNotches {
  private carryX = 0;
  private carryY = 0;

  take(e: WheelInput): { x: number; y: number } {
    const x = this.axis(e.deltaX, e.wheelDeltaX, e.deltaMode, this.carryX);
    const y = this.axis(e.deltaY, e.wheelDeltaY, e.deltaMode, this.carryY);
    this.carryX = x.carry;
    this.carryY = y.carry;
    return { x: x.notches, y: y.notches };
  }

  private axis(delta: number, wheelDelta: number | undefined, mode: number, carry: number) {
    let ticks: number;
    // The legacy value counts 120 per notch in every browser, whatever the scroll distance.
    if (typeof wheelDelta === 'number' && Number.isFinite(wheelDelta) && wheelDelta !== 0) ticks = -wheelDelta / 120;
    else if (!Number.isFinite(delta)) ticks = 0;
    else if (mode === 1) ticks = delta / LINES_PER_NOTCH;
    else if (mode === 2) ticks = delta;
    else ticks = delta / PIXELS_PER_NOTCH;
    // A change of direction drops what was left over the other way.
    const sum = (ticks !== 0 && Math.sign(ticks) !== Math.sign(carry) ? 0 : carry) + ticks;
    const notches = Math.trunc(sum + Math.sign(sum) * 1e-9);
    return { notches, carry: sum - notches };
  }
}

export type Send = (event: Record<string, unknown>) => void;

export interface CaptureTarget {
  /** The element showing the picture now (canvas while it renders, else the video). */
  element(): HTMLElement | null;
}

function frameSize(el: HTMLElement | null): [number, number] {
  if (el instanceof HTMLCanvasElement) return [el.width, el.height];
  if (el instanceof HTMLVideoElement) return [el.videoWidth, el.videoHeight];
  return [0, 0];
}

export class InputCapture {
  private pending: Position | null = null;
  private frameRequest: number | null = null;
  private buttonHeld = false;
  private readonly notches = new WheelNotches();

  constructor(
    private readonly target: CaptureTarget,
    private readonly send: Send,
    private readonly raf: (cb: () => void) => number = (cb) => requestAnimationFrame(cb),
    private readonly cancelRaf: (id: number) => void = (id) => cancelAnimationFrame(id),
  ) {}

  private position(clientX: number, clientY: number): Position {
    const el = this.target.element();
    const r = el?.getBoundingClientRect() ?? { left: 0, top: 0, width: 0, height: 0 };
    const [w, h] = frameSize(el);
    return normalize(clientX, clientY, r, w, h);
  }

  private flush(): void {
    const p = this.pending;
    this.pending = null;
    if (p) this.send({ eventType: 'mousemove', ...p, button: 0 });
  }

  pointerDown(e: PointerEvent): void {
    e.preventDefault();
    this.buttonHeld = true;
    try {
      (e.currentTarget as Element | null)?.setPointerCapture?.(e.pointerId);
    } catch {
      /* ignored */
    }
    this.flush();
    this.send({ eventType: 'mousedown', ...this.position(e.clientX, e.clientY), button: e.button });
  }

  pointerUp(e: PointerEvent): void {
    this.buttonHeld = false;
    this.flush();
    this.send({ eventType: 'mouseup', ...this.position(e.clientX, e.clientY), button: e.button });
  }

  pointerMove(e: PointerEvent): void {
    if (this.buttonHeld) {
      const samples = typeof e.getCoalescedEvents === 'function' ? e.getCoalescedEvents() : [];
      for (const s of samples.length > 0 ? samples : [e]) {
        this.send({ eventType: 'mousemove', ...this.position(s.clientX, s.clientY), button: 0 });
      }
      return;
    }
    this.pending = this.position(e.clientX, e.clientY);
    if (this.frameRequest === null) {
      this.frameRequest = this.raf(() => {
        this.frameRequest = null;
        this.flush();
      });
    }
  }

  wheel(e: WheelEvent): void {
    e.preventDefault();
    const { x, y } = this.notches.take(e as WheelInput);
    if (x === 0 && y === 0) return;
    this.send({ eventType: 'wheel', deltaX: x * HOST_UNITS_PER_NOTCH, deltaY: y * HOST_UNITS_PER_NOTCH });
  }

  key(e: KeyboardEvent, down: boolean): void {
    e.preventDefault();
    this.send({ eventType: down ? 'keydown' : 'keyup', key: e.key, code: e.code });
  }

  dispose(): void {
    if (this.frameRequest !== null) this.cancelRaf(this.frameRequest);
    this.frameRequest = null;
    this.pending = null;
  }
}
