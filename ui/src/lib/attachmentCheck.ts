// Checks for chat attachments that arrive from another device before the UI shows them.
import type { Attachment } from '../stores/types';

export const ATTACHMENT_LIMIT = 512_000;

/** Bytes encoded by a data URL: the part after the first comma × 3 ÷ 4, rounded down. */
export function estimatedDataUrlSize(dataUrl: string): number {
  const i = dataUrl.indexOf(',');
  return i < 0 ? 0 : Math.floor(((dataUrl.length - i - 1) * 3) / 4);
}

const RASTER_IMAGE = /^image\/(jpeg|png|gif|webp|bmp|avif)$/;

/**
 * A received attachment in a form that is safe to display, or undefined. Only data: URLs are
 * accepted (never a link elsewhere); an image must be a raster type whose data URL says the
 * same; the content must stay within the chat limit.
 */
export function sanitizeAttachment(v: unknown): Attachment | undefined {
  if (!v || typeof v !== 'object') return undefined;
  const a = v as Record<string, unknown>;
  const { kind, dataUrl } = a;
  if ((kind !== 'image' && kind !== 'file') || typeof dataUrl !== 'string' || !dataUrl.startsWith('data:')) {
    return undefined;
  }
  if (estimatedDataUrlSize(dataUrl) > ATTACHMENT_LIMIT) return undefined;
  const name =
    typeof a.name === 'string' && a.name.trim() ? a.name.slice(0, 255) : kind === 'image' ? 'image.jpg' : 'file';
  let mime = typeof a.mime === 'string' ? a.mime.toLowerCase() : 'application/octet-stream';
  if (kind === 'image') {
    const urlMime = dataUrl.slice(5, dataUrl.search(/[;,]/)).toLowerCase();
    if (!RASTER_IMAGE.test(urlMime)) return undefined;
    mime = urlMime;
  }
  const size =
    typeof a.size === 'number' && Number.isFinite(a.size) && a.size >= 0
      ? Math.floor(a.size)
      : estimatedDataUrlSize(dataUrl);
  return { kind, name, mime, size, dataUrl };
}
