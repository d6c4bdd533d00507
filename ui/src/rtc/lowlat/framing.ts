// One "lowlat-video" message per encoded chunk: [u8 kind: 1 key, else delta][u64 LE timestamp µs][Annex B data].

export function writeFrame(key: boolean, timestampUs: number, data: Uint8Array): ArrayBuffer {
  const buf = new ArrayBuffer(9 + data.byteLength);
  const v = new DataView(buf);
  v.setUint8(0, key ? 1 : 0);
  v.setBigUint64(1, BigInt(Math.max(0, Math.round(timestampUs))), true);
  new Uint8Array(buf, 9).set(data);
  return buf;
}

export function readFrame(msg: ArrayBuffer): { key: boolean; timestamp: number; data: Uint8Array } | null {
  if (msg.byteLength < 9) return null;
  const v = new DataView(msg);
  return { key: v.getUint8(0) === 1, timestamp: Number(v.getBigUint64(1, true)), data: new Uint8Array(msg, 9) };
}
