// Compact binary form of pointer and wheel input events, and its reader. Keys have no compact
// form and travel as JSON text. Layout (little-endian, f32 = IEEE single float, u8 = byte):
//   1 mousemove [1][f32 nx][f32 ny]            9 bytes
//   2 mousedown [2][f32 nx][f32 ny][u8 button] 10 bytes
//   3 mouseup   [3][u8 button]                 2 bytes
//   4 wheel     [4][f32 deltaX][f32 deltaY]    9 bytes
// The shared vectors in tests/fixtures/input/ pin this form for the native reader as well.

export type InputEvent = Record<string, unknown>;

const LENGTH: Record<number, number> = { 1: 9, 2: 10, 3: 2, 4: 9 };

function num(v: unknown): number {
  return typeof v === 'number' ? v : 0;
}

/** The compact form of `event`, or null when it has none (keys, unknown kinds). */
export function writeCompact(event: InputEvent): ArrayBuffer | null {
  const kind = { mousemove: 1, mousedown: 2, mouseup: 3, wheel: 4 }[String(event.eventType)];
  if (!kind || typeof event.eventType !== 'string') return null;
  const buf = new ArrayBuffer(LENGTH[kind]);
  const v = new DataView(buf);
  v.setUint8(0, kind);
  if (kind === 1 || kind === 2) {
    v.setFloat32(1, num(event.nx), true);
    v.setFloat32(5, num(event.ny), true);
    if (kind === 2) v.setUint8(9, Math.trunc(num(event.button)) & 0xff);
  } else if (kind === 3) {
    v.setUint8(1, Math.trunc(num(event.button)) & 0xff);
  } else {
    v.setFloat32(1, num(event.deltaX), true);
    v.setFloat32(5, num(event.deltaY), true);
  }
  return buf;
}

/** The event a compact message stands for, or null when it is no input event. */
export function readCompact(data: ArrayBuffer | ArrayBufferView): InputEvent | null {
  const bytes =
    data instanceof ArrayBuffer ? new DataView(data) : new DataView(data.buffer, data.byteOffset, data.byteLength);
  if (bytes.byteLength < 1) return null;
  const kind = bytes.getUint8(0);
  const len = LENGTH[kind];
  if (!len || bytes.byteLength < len) return null;
  const f = (at: number) => bytes.getFloat32(at, true);
  switch (kind) {
    case 1:
      return { eventType: 'mousemove', nx: f(1), ny: f(5), button: 0 };
    case 2:
      return { eventType: 'mousedown', nx: f(1), ny: f(5), button: bytes.getUint8(9) };
    case 3:
      return { eventType: 'mouseup', button: bytes.getUint8(1) };
    default:
      return { eventType: 'wheel', deltaX: f(1), deltaY: f(5) };
  }
}
