// The address book: a JSON array under "veltrun-addressbook" (legacy key migrated on read).
import { KEYS, readMigrating, writeKey } from './storage';
import { compactId } from './format';
import type { RecentPeer } from '../stores/types';

export interface AddressEntry {
  id: string;
  name: string;
  platform: string;
  group: string;
  favorite: boolean;
  lastConnected: number;
}

export function readAddressBook(): AddressEntry[] {
  try {
    const v = JSON.parse(readMigrating(KEYS.addressBook, KEYS.legacyAddressBook) ?? '[]');
    if (!Array.isArray(v)) return [];
    return v
      .filter((e) => e && typeof e === 'object' && typeof e.id === 'string')
      .map((e) => ({
        id: e.id,
        name: typeof e.name === 'string' ? e.name : e.id,
        platform: typeof e.platform === 'string' ? e.platform : 'Unknown',
        group: typeof e.group === 'string' ? e.group : '기본',
        favorite: e.favorite === true,
        lastConnected: typeof e.lastConnected === 'number' ? e.lastConnected : 0,
      }));
  } catch {
    return [];
  }
}

export function writeAddressBook(book: AddressEntry[]): void {
  writeKey(KEYS.addressBook, JSON.stringify(book));
}

/** Appends every recent device not yet in the book (group "최근"). */
export function mergeRecent(book: AddressEntry[], recent: RecentPeer[], now: number): AddressEntry[] {
  const known = new Set(book.map((e) => e.id));
  const added = recent
    .filter((p) => !known.has(p.id))
    .map((p) => ({ id: p.id, name: p.name, platform: p.platform, group: '최근', favorite: false, lastConnected: now }));
  return added.length ? [...book, ...added] : book;
}

/** A hand-made entry, or null unless the id has exactly nine digits and a name is given. */
export function entryFromForm(id: string, name: string, group: string): AddressEntry | null {
  if (!id || !name) return null;
  const digits = id.replace(/\D/g, '');
  if (digits.length !== 9) return null;
  return { id: digits, name, platform: 'Unknown', group: group || '기본', favorite: false, lastConnected: 0 };
}

export function filterBook(book: AddressEntry[], query: string, group: string | null): AddressEntry[] {
  const q = query.trim().toLowerCase();
  const qId = compactId(query);
  return book.filter((e) => {
    if (group !== null && e.group !== group) return false;
    if (!q) return true;
    return e.name.toLowerCase().includes(q) || (qId !== '' && e.id.includes(qId));
  });
}

export function groupsOf(book: AddressEntry[]): string[] {
  return [...new Set(book.map((e) => e.group))];
}
