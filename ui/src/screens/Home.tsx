import { useEffect, useRef, useState } from 'preact/hooks';
import { WaitingPairCode } from '../app/PairCode';
import {
  Apple,
  ArrowRight,
  Check,
  Copy,
  Eye,
  EyeOff,
  Laptop,
  Loader2,
  Monitor,
  MonitorSmartphone,
  RefreshCw,
  Shield,
  Zap,
  Gauge,
  Clock,
} from 'lucide-preact';
import { appStore, unattendedPasswordProblem } from '../stores/appStore';
import { useApp } from '../stores/useStore';
import { useSignaling } from '../signaling/useSignaling';
import { clipboardBridge } from '../lib/platform';
import { compactId, displayId, groupIfNine } from '../lib/format';
import { normalizeRemoteIdInput } from '../lib/remoteId';
import type { RecentPeer } from '../stores/types';

export function PlatformIcon({ platform, size = 18 }: { platform: string; size?: number }) {
  const p = platform.toLowerCase();
  if (p.includes('win')) return <Monitor size={size} />;
  if (p.includes('mac')) return <Apple size={size} />;
  if (p.includes('linux')) return <Laptop size={size} />;
  return <MonitorSmartphone size={size} />;
}

function Card({
  title,
  subtitle,
  badge,
  children,
}: {
  title: string;
  subtitle: string;
  badge?: preact.ComponentChildren;
  children: preact.ComponentChildren;
}) {
  return (
    <section class="rounded-2xl border border-slate-800 bg-slate-900/50 p-5">
      <div class="mb-4 flex items-start justify-between">
        <div>
          <h2 class="text-base font-semibold">{title}</h2>
          <p class="text-xs text-slate-500">{subtitle}</p>
        </div>
        {badge}
      </div>
      {children}
    </section>
  );
}

function HostBanner() {
  const session = useApp((s) => s.currentSession);
  if (!session) return null;
  return (
    <div
      class="flex items-center gap-3 rounded-xl border border-amber-500/30 bg-amber-500/10 px-4 py-3 text-sm"
      data-testid="host-banner"
    >
      {/* A still dot: an endless animation here would repaint the window (and, captured, the
          picture being sent) sixty times a second for the whole session. */}
      <span class="relative inline-flex h-2.5 w-2.5 rounded-full bg-amber-400 shadow-[0_0_6px_rgba(251,191,36,0.8)]" />
      <span class="font-semibold text-amber-300">원격 제어 받는 중</span>
      <span class="text-slate-300">{`${session.peerName} · ${session.peerId}`}</span>
      {session.latencyMs > 0 && (
        <span class="ml-auto font-mono text-xs text-slate-400">{`${session.latencyMs}ms`}</span>
      )}
    </div>
  );
}

function MyDeviceCard() {
  const myId = useApp((s) => s.myId);
  const myPassword = useApp((s) => s.settings.unattendedPassword);
  const allowUnattended = useApp((s) => s.settings.allowUnattended);
  const [copied, setCopied] = useState(false);
  const [reveal, setReveal] = useState(false);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!copied) return undefined;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);
  useEffect(() => {
    if (editing) inputRef.current?.focus();
  }, [editing]);

  const draftProblem = editing ? unattendedPasswordProblem(draft) : null;
  const commit = () => {
    // A short password would never be registered: the field stays open and says why.
    if (!editing || unattendedPasswordProblem(draft)) return;
    setEditing(false);
    appStore.getState().setMyPassword(draft);
  };

  return (
    <Card
      title="내 장치"
      subtitle="이 컴퓨터에 원격 접속 허용"
      badge={<span class="rounded-full bg-emerald-500/15 px-2 py-0.5 text-xs text-emerald-400">활성</span>}
    >
      <label class="text-xs text-slate-500">내 ID</label>
      <div class="relative mt-1 flex items-center gap-2">
        <span class="font-mono text-3xl font-bold tracking-wider" data-testid="my-id">
          {myId}
        </span>
        <button
          class="rounded-lg p-2 text-slate-400 hover:bg-slate-800"
          title="ID 복사"
          onClick={async () => {
            await clipboardBridge.setText(compactId(myId));
            setCopied(true);
          }}
        >
          {copied ? <Check size={16} class="text-emerald-400" /> : <Copy size={16} />}
        </button>
        {copied && (
          <span class="absolute -top-6 left-40 rounded-md bg-emerald-600 px-2 py-0.5 text-xs text-white">복사됨!</span>
        )}
      </div>

      <label class="mt-5 block text-xs text-slate-500">무인 접속 비밀번호</label>
      <div class="mt-1 flex items-center gap-2">
        {editing ? (
          <input
            ref={inputRef}
            data-testid="password-input"
            class="w-48 rounded-lg border border-blue-500 bg-slate-950 px-3 py-2 font-mono outline-none"
            value={draft}
            onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') commit();
              else if (e.key === 'Escape') setEditing(false);
            }}
            onBlur={commit}
          />
        ) : (
          <button
            data-testid="password-field"
            class="w-48 rounded-lg border border-slate-700 bg-slate-950 px-3 py-2 text-left font-mono hover:border-slate-500"
            title="클릭하여 수정"
            onClick={() => {
              setDraft(myPassword);
              setEditing(true);
            }}
          >
            {reveal ? myPassword : '••••••••'}
          </button>
        )}
        <button class="rounded-lg p-2 text-slate-400 hover:bg-slate-800" onClick={() => setReveal(!reveal)}>
          {reveal ? <EyeOff size={16} /> : <Eye size={16} />}
        </button>
        <button
          class="rounded-lg p-2 text-slate-400 hover:bg-slate-800"
          title="비밀번호 재생성"
          onClick={() => appStore.getState().refreshPassword()}
        >
          <RefreshCw size={16} />
        </button>
      </div>
      {draftProblem && (
        <p class="mt-2 text-xs text-red-400" data-testid="password-problem">
          {draftProblem}
        </p>
      )}
      {allowUnattended ? (
        <p class="mt-2 text-xs text-slate-500">
          이 비밀번호를 입력하면 수락 없이 바로 접속됩니다. 클릭하여 직접 수정 가능.
        </p>
      ) : (
        <p class="mt-2 text-xs text-slate-500" data-testid="unattended-off">
          무인 접속이 꺼져 있어 이 비밀번호로는 접속할 수 없습니다.{' '}
          <button
            class="text-blue-400 hover:underline"
            data-testid="home-unattended-on"
            onClick={() => appStore.getState().updateSettings({ allowUnattended: true })}
          >
            무인 접속 켜기
          </button>
        </p>
      )}
    </Card>
  );
}

function ConnectCard() {
  const remoteId = useApp((s) => s.remoteId);
  const status = useApp((s) => s.connectionStatus);
  const recent = useApp((s) => s.recentPeers);
  const { requestConnection } = useSignaling();
  const [password, setPassword] = useState('');
  const [focused, setFocused] = useState(false);
  const idRef = useRef<HTMLInputElement>(null);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const connecting = status === 'connecting';
  const ready = compactId(remoteId).length >= 9 && !connecting;
  const connect = () => {
    if (ready) requestConnection(remoteId, password);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter') connect();
  };

  return (
    <Card title="원격 접속" subtitle="상대방 ID로 접속">
      <label class="text-xs text-slate-500">원격 ID</label>
      <div class="relative mt-1">
        <input
          ref={idRef}
          data-testid="remote-id"
          class="w-full rounded-lg border border-slate-700 bg-slate-950 px-3 py-2.5 font-mono text-lg tracking-wider outline-none focus:border-blue-500"
          placeholder="000 000 000"
          autocomplete="off"
          autocorrect="off"
          spellcheck={false}
          value={remoteId}
          onInput={(e) => {
            const v = normalizeRemoteIdInput((e.target as HTMLInputElement).value);
            (e.target as HTMLInputElement).value = v;
            appStore.getState().setRemoteId(v);
          }}
          onKeyDown={onKey}
          onFocus={() => {
            clearTimeout(blurTimer.current);
            setFocused(true);
          }}
          onBlur={() => {
            blurTimer.current = setTimeout(() => setFocused(false), 200);
          }}
        />
        {focused && recent.length > 0 && (
          <div class="absolute z-20 mt-1 w-full overflow-hidden rounded-lg border border-slate-700 bg-slate-900 shadow-xl">
            <div class="px-3 pt-2 text-[11px] text-slate-500">최근 접속</div>
            {recent.map((p) => (
              <button
                key={p.id}
                class="flex w-full items-center justify-between px-3 py-2 text-left text-sm hover:bg-slate-800"
                onMouseDown={(e) => {
                  e.preventDefault(); // keep the focus in the field
                  appStore.getState().setRemoteId(groupIfNine(p.id));
                }}
              >
                <span>{p.name}</span>
                <span class="font-mono text-xs text-slate-500">{`${p.id} · ${p.lastSeen}`}</span>
              </button>
            ))}
          </div>
        )}
      </div>

      <label class="mt-4 block text-xs text-slate-500">
        비밀번호 <span class="text-slate-600">(무인 접속 시만)</span>
      </label>
      <input
        type="password"
        data-testid="remote-password"
        class="mt-1 w-full rounded-lg border border-slate-700 bg-slate-950 px-3 py-2.5 outline-none focus:border-blue-500"
        placeholder="비워두면 수락 방식으로 접속"
        autocomplete="new-password"
        value={password}
        onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
        onKeyDown={onKey}
      />

      <button
        data-testid="connect-button"
        class="mt-4 flex w-full items-center justify-center gap-2 rounded-lg bg-blue-600 py-2.5 font-semibold text-white hover:bg-blue-500 disabled:cursor-not-allowed disabled:opacity-40"
        disabled={!ready}
        onClick={connect}
      >
        {connecting ? (
          <>
            <Loader2 size={16} class="animate-spin" /> 연결 중...
          </>
        ) : (
          <>
            접속하기 <ArrowRight size={16} />
          </>
        )}
      </button>

      {connecting && <WaitingPairCode />}

      <div class="mt-4 grid grid-cols-3 gap-2 text-center">
        {[
          [Zap, '저지연', '< 30ms'],
          [Shield, 'E2E 암호화', 'AES-256'],
          [Gauge, '적응형', '자동 품질'],
        ].map(([Icon, title, sub]) => {
          const I = Icon as typeof Zap;
          return (
            <div key={title as string} class="rounded-lg bg-slate-950/60 px-2 py-2">
              <I size={14} class="mx-auto text-blue-400" />
              <div class="mt-1 text-xs font-medium">{title as string}</div>
              <div class="text-[10px] text-slate-500">{sub as string}</div>
            </div>
          );
        })}
      </div>
    </Card>
  );
}

function RecentRow({ peer, onConnect }: { peer: RecentPeer; onConnect: (p: RecentPeer) => void }) {
  return (
    <div
      role="button"
      data-testid="recent-row"
      class="group flex cursor-pointer items-center gap-3 rounded-xl px-3 py-2.5 hover:bg-slate-800/60"
      onClick={() => onConnect(peer)}
    >
      <div class="flex h-9 w-9 items-center justify-center rounded-lg bg-slate-800 text-slate-300">
        <PlatformIcon platform={peer.platform} />
      </div>
      <div class="min-w-0 flex-1">
        <div class="flex items-center gap-2 text-sm font-medium">
          {peer.name}
          <span class={`h-1.5 w-1.5 rounded-full ${peer.online ? 'bg-emerald-400' : 'bg-slate-600'}`} />
        </div>
        <div class="font-mono text-xs text-slate-500">{[peer.id, peer.platform, peer.lastSeen].join(' · ')}</div>
      </div>
      <button
        class="hidden rounded-lg bg-blue-600 px-3 py-1 text-xs text-white group-hover:block"
        onClick={(e) => {
          e.stopPropagation();
          onConnect(peer);
        }}
      >
        접속
      </button>
    </div>
  );
}

function RecentCard() {
  const recent = useApp((s) => s.recentPeers);
  const { requestConnection } = useSignaling();
  const connect = (p: RecentPeer) => {
    appStore.getState().setRemoteId(displayId(p.id));
    requestConnection(p.id, '');
  };
  return (
    <Card
      title="최근 장치"
      subtitle={recent.length ? '클릭하여 빠른 접속' : '접속 기록이 여기에 표시됩니다'}
      badge={<span class="rounded-full bg-slate-800 px-2 py-0.5 text-xs text-slate-400">{`${recent.length}개`}</span>}
    >
      {recent.length === 0 ? (
        <div class="py-8 text-center">
          <Clock size={28} class="mx-auto text-slate-700" />
          <div class="mt-2 text-sm text-slate-400">아직 접속 기록이 없습니다</div>
          <div class="text-xs text-slate-600">원격 접속을 시작하면 여기에 표시됩니다</div>
        </div>
      ) : (
        <div class="flex flex-col">
          {recent.map((p) => (
            <RecentRow key={p.id} peer={p} onConnect={connect} />
          ))}
        </div>
      )}
    </Card>
  );
}

export function Home() {
  return (
    <div class="mx-auto flex max-w-[1152px] flex-col gap-4 p-6">
      <HostBanner />
      <div class="grid grid-cols-1 gap-4 lg:grid-cols-2">
        <MyDeviceCard />
        <ConnectCard />
      </div>
      <RecentCard />
    </div>
  );
}
