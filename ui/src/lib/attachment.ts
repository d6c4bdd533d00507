// Preparing a chat attachment: images re-encoded as JPEG (longer side at most 1200 px, within the
// size limit), other files taken as they are up to the limit.
import type { Attachment } from '../stores/types';
import { ATTACHMENT_LIMIT, estimatedDataUrlSize } from './attachmentCheck';

export const MAX_IMAGE_SIDE = 1200;
export const JPEG_QUALITIES = [0.85, 0.7, 0.55, 0.4];

export interface ImageCodec {
  decode(file: Blob): Promise<{ width: number; height: number; source: CanvasImageSource; close?: () => void }>;
  encodeJpeg(source: CanvasImageSource, width: number, height: number, quality: number): string;
}

export const browserImageCodec: ImageCodec = {
  async decode(file) {
    if (typeof createImageBitmap === 'function') {
      const bmp = await createImageBitmap(file);
      return { width: bmp.width, height: bmp.height, source: bmp, close: () => bmp.close() };
    }
    const url = URL.createObjectURL(file);
    try {
      const img = new Image();
      img.src = url;
      await img.decode();
      return { width: img.naturalWidth, height: img.naturalHeight, source: img };
    } finally {
      URL.revokeObjectURL(url);
    }
  },
  encodeJpeg(source, width, height, quality) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('canvas unavailable');
    ctx.drawImage(source, 0, 0, width, height);
    return canvas.toDataURL('image/jpeg', quality);
  },
};

/** The size a scaled image gets: longer side at most 1200, rounded, at least 1 × 1. */
export function scaledSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, MAX_IMAGE_SIDE / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export function tooLargeMessage(size: number): string {
  return `파일이 너무 큽니다 (${Math.round(size / 1024)} KB) — 500 KB 이하만 채팅 첨부 가능`;
}

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => (typeof r.result === 'string' ? resolve(r.result) : reject(new Error('read failed')));
    r.onerror = () => reject(r.error ?? new Error('read failed'));
    r.readAsDataURL(file);
  });
}

/** Rejects with an Error whose message is the Korean reason shown to the user. */
export async function prepareAttachment(
  file: File,
  name?: string,
  codec: ImageCodec = browserImageCodec,
): Promise<Attachment> {
  const fileName = name || file.name || 'image.png';
  const type = file.type || 'application/octet-stream';
  if (type.startsWith('image/')) {
    let decoded;
    try {
      decoded = await codec.decode(file);
    } catch {
      throw new Error('이미지 압축 실패');
    }
    try {
      const { width, height } = scaledSize(decoded.width, decoded.height);
      let dataUrl = '';
      for (const q of JPEG_QUALITIES) {
        dataUrl = codec.encodeJpeg(decoded.source, width, height, q);
        if (estimatedDataUrlSize(dataUrl) <= ATTACHMENT_LIMIT) break;
      }
      return { kind: 'image', name: fileName, mime: 'image/jpeg', size: estimatedDataUrlSize(dataUrl), dataUrl };
    } catch {
      throw new Error('이미지 압축 실패');
    } finally {
      decoded.close?.();
    }
  }
  if (file.size > ATTACHMENT_LIMIT) throw new Error(tooLargeMessage(file.size));
  let dataUrl: string;
  try {
    dataUrl = await readAsDataUrl(file);
  } catch {
    throw new Error('파일 읽기 실패');
  }
  return { kind: 'file', name: fileName, mime: type, size: file.size, dataUrl };
}
