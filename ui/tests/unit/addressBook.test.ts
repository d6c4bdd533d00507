import { describe, expect, it } from 'vitest';
import {
  entryFromForm,
  filterBook,
  groupsOf,
  mergeRecent,
  readAddressBook,
  writeAddressBook,
  type AddressEntry,
} from '../../src/lib/addressBook';

const e = (id: string, name: string, group = '기본', favorite = false): AddressEntry => ({
  id,
  name,
  platform: 'Unknown',
  group,
  favorite,
  lastConnected: 0,
});

describe('address book', () => {
  it.each([
    ['123-456-789', 'A', '기본', { id: '123456789', group: '기본' }],
    ['123 456 789', 'A', '', { id: '123456789', group: '기본' }],
    ['123-456-78', 'A', '기본', null],
    ['1234567890', 'A', '기본', null],
    ['123456789', '', '기본', null],
  ])('form id %j name %j', (id, name, group, expected) => {
    const out = entryFromForm(id, name, group);
    if (expected === null) expect(out).toBeNull();
    else expect(out).toMatchObject({ ...expected, platform: 'Unknown', favorite: false, lastConnected: 0 });
  });

  const book = [e('111222333', 'Office PC', '회사'), e('444555666', 'home laptop'), e('777888999', 'NAS', '회사')];
  it.each([
    ['', null, 3],
    ['office', null, 1],
    ['OFFICE', null, 1],
    ['555 6', null, 1],
    ['999', '회사', 1],
    ['', '회사', 2],
    ['zzz', null, 0],
  ])('search %j in group %j shows %d', (q, g, n) => {
    expect(filterBook(book, q, g)).toHaveLength(n);
  });

  it('groups are listed in order of first appearance', () => {
    expect(groupsOf(book)).toEqual(['회사', '기본']);
  });

  it('recent devices not yet in the book are appended to group 최근', () => {
    const merged = mergeRecent(
      book,
      [
        { id: '111222333', name: 'dup', platform: 'Linux', lastSeen: '방금', online: true, favorite: false },
        { id: '000111222', name: 'New', platform: 'Windows', lastSeen: '방금', online: true, favorite: false },
      ],
      42,
    );
    expect(merged.slice(3)).toEqual([
      { id: '000111222', name: 'New', platform: 'Windows', group: '최근', favorite: false, lastConnected: 42 },
    ]);
    expect(mergeRecent(merged, [], 1)).toBe(merged);
  });

  it('the legacy key moves over; unreadable text reads as empty', () => {
    localStorage.setItem('palomark-dido-addressbook', JSON.stringify([e('123456789', 'Old')]));
    expect(readAddressBook().map((x) => x.name)).toEqual(['Old']);
    expect(localStorage.getItem('palomark-dido-addressbook')).toBeNull();
    expect(localStorage.getItem('veltrun-addressbook')).not.toBeNull();
    localStorage.setItem('veltrun-addressbook', '{');
    expect(readAddressBook()).toEqual([]);
    writeAddressBook([e('1', 'x')]);
    expect(readAddressBook()).toHaveLength(1);
  });
});
