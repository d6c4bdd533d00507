// The connect card's id field: digits only, at most nine, grouped in threes.
import { displayId } from './format';

export function normalizeRemoteIdInput(text: string): string {
  return displayId(text.replace(/\D/g, '').slice(0, 9));
}
