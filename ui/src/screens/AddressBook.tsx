import { useEffect, useState } from 'preact/hooks';
import { LayoutGrid, List, Plus, Search, Star, Trash2, X } from 'lucide-preact';
import { appStore } from '../stores/appStore';
import { useApp } from '../stores/useStore';
import { navigate } from '../app/router';
import { groupIfNine } from '../lib/format';
import {
  entryFromForm,
  filterBook,
  groupsOf,
  mergeRecent,
  readAddressBook,
  writeAddressBook,
  type AddressEntry,
} from '../lib/addressBook';
import { PlatformIcon } from './Home';

export default function AddressBook() {
  const recent = useApp((s) => s.recentPeers);
  const [book, setBook] = useState<AddressEntry[]>(() => readAddressBook());
  const [query, setQuery] = useState('');
  const [group, setGroup] = useState<string | null>(null);
  const [grid, setGrid] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState({ id: '', name: '', group: '기본' });

  const update = (next: AddressEntry[]) => {
    setBook(next);
    writeAddressBook(next);
  };

  useEffect(() => {
    const merged = mergeRecent(readAddressBook(), appStore.getState().recentPeers, Date.now());
    if (merged !== book) update(merged);
  }, [recent.length]);

  const save = () => {
    const entry = entryFromForm(form.id, form.name, form.group);
    if (!form.id || !form.name) return;
    if (entry) update([...book, entry]);
    setForm({ id: '', name: '', group: '기본' });
    setFormOpen(false);
  };
  const toggleStar = (id: string) => update(book.map((e) => (e.id === id ? { ...e, favorite: !e.favorite } : e)));
  const remove = (id: string) => update(book.filter((e) => e.id !== id));
  const open = (e: AddressEntry) => {
    appStore.getState().setRemoteId(groupIfNine(e.id));
    navigate('/');
  };

  const shown = filterBook(book, query, group);
  const field = (key: keyof typeof form, label: string) => (
    <label class="flex flex-col gap-1 text-xs text-slate-500">
      {label}
      <input
        data-testid={`ab-${key}`}
        class="rounded-lg border border-slate-700 bg-slate-950 px-3 py-2 text-sm text-slate-100 outline-none focus:border-blue-500"
        value={form[key]}
        onInput={(e) => setForm({ ...form, [key]: (e.target as HTMLInputElement).value })}
      />
    </label>
  );

  return (
    <div class="mx-auto max-w-[1152px] p-6">
      <div class="flex items-center justify-between">
        <h1 class="text-xl font-bold">주소록</h1>
        <button
          class="flex items-center gap-1 rounded-lg bg-blue-600 px-3 py-2 text-sm text-white hover:bg-blue-500"
          onClick={() => setFormOpen(true)}
        >
          <Plus size={16} /> 추가
        </button>
      </div>

      {formOpen && (
        <div class="mt-4 rounded-2xl border border-slate-800 bg-slate-900/60 p-4" data-testid="ab-form">
          <div class="flex items-center justify-between">
            <h2 class="font-semibold">장치 추가</h2>
            <button class="text-slate-500 hover:text-slate-200" onClick={() => setFormOpen(false)}>
              <X size={16} />
            </button>
          </div>
          <div class="mt-3 grid grid-cols-3 gap-3">
            {field('id', 'ID (9자리)')}
            {field('name', '이름')}
            {field('group', '그룹')}
          </div>
          <div class="mt-3 flex justify-end">
            <button class="rounded-lg bg-blue-600 px-4 py-2 text-sm text-white hover:bg-blue-500" onClick={save}>
              저장
            </button>
          </div>
        </div>
      )}

      <div class="mt-4 flex items-center gap-3">
        <div class="relative flex-1">
          <Search size={16} class="absolute left-3 top-2.5 text-slate-500" />
          <input
            data-testid="ab-search"
            class="w-full rounded-lg border border-slate-700 bg-slate-950 py-2 pl-9 pr-3 text-sm outline-none focus:border-blue-500"
            placeholder="검색..."
            value={query}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          />
        </div>
        <div class="flex rounded-lg border border-slate-700">
          <button
            class={`p-2 ${!grid ? 'bg-slate-800 text-slate-100' : 'text-slate-500'}`}
            onClick={() => setGrid(false)}
          >
            <List size={16} />
          </button>
          <button
            class={`p-2 ${grid ? 'bg-slate-800 text-slate-100' : 'text-slate-500'}`}
            onClick={() => setGrid(true)}
          >
            <LayoutGrid size={16} />
          </button>
        </div>
      </div>

      <div class="mt-3 flex flex-wrap items-center gap-2">
        {[null, ...groupsOf(book)].map((g) => (
          <button
            key={g ?? '*'}
            data-testid="ab-chip"
            class={`rounded-full px-3 py-1 text-xs ${group === g ? 'bg-blue-600 text-white' : 'bg-slate-800 text-slate-300 hover:bg-slate-700'}`}
            onClick={() => setGroup(g)}
          >
            {g ?? '전체'}
          </button>
        ))}
        <span class="text-xs text-slate-500" data-testid="ab-count">{`${shown.length}개`}</span>
      </div>

      {shown.length === 0 ? (
        <div class="mt-10 text-center text-sm text-slate-500">
          {book.length === 0 ? '주소록이 비어있습니다. 장치를 추가하세요.' : '검색 결과가 없습니다.'}
        </div>
      ) : grid ? (
        <div class="mt-4 grid grid-cols-2 gap-3 md:grid-cols-3 xl:grid-cols-4">
          {shown.map((e, i) => (
            <div
              key={`${e.id}:${i}`}
              role="button"
              data-testid="ab-entry"
              class="cursor-pointer rounded-xl border border-slate-800 bg-slate-900/60 p-4 hover:border-slate-600"
              onClick={() => open(e)}
            >
              <div class="flex items-start justify-between">
                <div class="flex h-9 w-9 items-center justify-center rounded-lg bg-slate-800 text-slate-300">
                  <PlatformIcon platform={e.platform} />
                </div>
                <button
                  class="text-slate-500 hover:text-amber-400"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    toggleStar(e.id);
                  }}
                >
                  <Star size={16} class={e.favorite ? 'fill-amber-400 text-amber-400' : ''} />
                </button>
              </div>
              <div class="mt-3 truncate font-medium">{e.name}</div>
              <div class="font-mono text-xs text-slate-500">{e.id}</div>
              <div class="mt-1 text-xs text-slate-600">{e.group}</div>
            </div>
          ))}
        </div>
      ) : (
        <div class="mt-4 flex flex-col">
          {shown.map((e, i) => (
            <div
              key={`${e.id}:${i}`}
              role="button"
              data-testid="ab-entry"
              class="group flex cursor-pointer items-center gap-3 rounded-xl px-3 py-2.5 hover:bg-slate-800/60"
              onClick={() => open(e)}
            >
              <div class="flex h-9 w-9 items-center justify-center rounded-lg bg-slate-800 text-slate-300">
                <PlatformIcon platform={e.platform} />
              </div>
              <div class="min-w-0 flex-1">
                <div class="flex items-center gap-1.5 text-sm font-medium">
                  {e.name}
                  {e.favorite && <Star size={12} class="fill-amber-400 text-amber-400" />}
                </div>
                <div class="font-mono text-xs text-slate-500">{`${e.id} · ${e.group}`}</div>
              </div>
              <div class="hidden items-center gap-1 group-hover:flex">
                <button
                  class="rounded-lg p-1.5 text-slate-400 hover:bg-slate-700 hover:text-amber-400"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    toggleStar(e.id);
                  }}
                >
                  <Star size={14} class={e.favorite ? 'fill-amber-400 text-amber-400' : ''} />
                </button>
                <button
                  class="rounded-lg p-1.5 text-slate-400 hover:bg-slate-700 hover:text-red-400"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    remove(e.id);
                  }}
                >
                  <Trash2 size={14} />
                </button>
                <button
                  class="rounded-lg bg-blue-600 px-3 py-1 text-xs text-white"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    open(e);
                  }}
                >
                  접속
                </button>
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
