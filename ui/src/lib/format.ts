// Formatting helpers for ids, sizes and times.

export function digitsOnly(text: string): string {
  return (text ?? '').replace(/\D/g, '');
}

/** Device id display form: nine digits as "000 000 000"; other lengths are grouped as far as they go. */
export function displayId(id: string): string {
  const d = digitsOnly(id).slice(0, 9);
  return d.replace(/(\d{3})(?=\d)/g, '$1 ');
}

/** Groups an id in threes only when it has exactly nine characters (else returned unchanged). */
export function groupIfNine(id: string): string {
  return id.length === 9 ? `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}` : id;
}

/** Removes spaces; device ids are sent and compared this way. */
export function compactId(id: string): string {
  return (id ?? '').replace(/\s+/g, '');
}

/** Chat attachment sizes: "<n> B", "<x.x> KB", "<x.xx> MB". */
export function formatChatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(2)} MB`;
}

/** Korean-locale hour and two-digit minute of an ISO time stamp. */
export function formatChatTime(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleTimeString('ko-KR', { hour: 'numeric', minute: '2-digit' });
}

/** "m:ss" elapsed time. */
export function formatElapsed(ms: number): string {
  const secs = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`;
}

export function unreadBadge(n: number): string {
  return n > 9 ? '9+' : String(n);
}
