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
export function monitorHotkey(e: Pick<KeyboardEvent, 'ctrlKey' | 'altKey' | 'code' | 'key'>, monitorCount: number): number | null {
  if (!e.ctrlKey || !e.altKey) return null;
  const m = /^(?:Digit|Numpad)([1-9])$/.exec(e.code) ?? /^([1-9])$/.exec(e.key);
  if (!m) return null;
  const digit = Number(m[1]);
  return digit <= monitorCount ? digit - 1 : null;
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
    this.send({ eventType: 'wheel', deltaX: e.deltaX, deltaY: e.deltaY });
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
