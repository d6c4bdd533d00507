import { useEffect, useState } from 'preact/hooks';
import {
  Check,
  Clipboard,
  Eye,
  EyeOff,
  Gauge,
  Globe,
  Info,
  KeyRound,
  Lock,
  Monitor,
  Power,
  Server,
  Settings as Gear,
  Shield,
  ShieldCheck,
  Zap,
  ExternalLink,
} from 'lucide-preact';
import { APP_VERSION, DOWNLOAD_SITE, HOME_PAGE, hostOf } from '../config';
import { appStore, unattendedPasswordProblem } from '../stores/appStore';
import { toast } from '../stores/notificationStore';
import { useApp } from '../stores/useStore';
import { useWebRTC } from '../rtc/useWebRTC';
import { rtcManager } from '../app/services';
import { autoLaunch, openExternal } from '../lib/platform';
import { isShell } from '../lib/runtime';
import { keyringStatus, type KeyringStatus } from '../lib/secrets';
import { lowLatencySupported, lowLatencySupportKnown } from '../rtc/lowlat/support';
import { KEYS, readFlag, writeKey } from '../lib/storage';
import { AppTile } from '../app/Header';
import { RightsChooser } from '../app/RightsChooser';
import { RIGHTS_TITLE } from '../rtc/sessionRights';
import type { Quality } from '../stores/types';

type Tab = 'general' | 'display' | 'security' | 'network' | 'about';

const TABS: { id: Tab; label: string; icon: typeof Gear }[] = [
  { id: 'general', label: '일반', icon: Gear },
  { id: 'display', label: '디스플레이', icon: Monitor },
  { id: 'security', label: '보안', icon: Shield },
  { id: 'network', label: '네트워크', icon: Globe },
  { id: 'about', label: '정보', icon: Info },
];

export const QUALITY_OPTIONS: [Quality, string][] = [
  ['auto', '자동'],
  ['high', '고화질 (8Mbps)'],
  ['medium', '중간 (2Mbps)'],
  ['low', '저화질 (500Kbps)'],
];

export const BANDWIDTH_OPTIONS: [number, string][] = [
  [0, '무제한'],
  [1, '1 Mbps'],
  [3, '3 Mbps'],
  [5, '5 Mbps'],
  [10, '10 Mbps'],
];

export function Switch({
  on,
  disabled,
  onChange,
  testId,
}: {
  on: boolean;
  disabled?: boolean;
  onChange: (v: boolean) => void;
  testId?: string;
}) {
  return (
    <button
      role="switch"
      aria-checked={on}
      data-testid={testId}
      disabled={disabled}
      class={`relative h-6 w-11 shrink-0 rounded-full transition-colors disabled:cursor-not-allowed disabled:opacity-40 ${on ? 'bg-blue-600' : 'bg-slate-700'}`}
      onClick={() => onChange(!on)}
    >
      <span
        class={`absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-all ${on ? 'left-[22px]' : 'left-0.5'}`}
      />
    </button>
  );
}

function Row({
  icon: Icon,
  title,
  desc,
  error,
  children,
}: {
  icon: typeof Gear;
  title: string;
  desc?: string;
  error?: string | null;
  children?: preact.ComponentChildren;
}) {
  return (
    <div class="flex items-center gap-4 border-b border-slate-800/70 py-4 last:border-0">
      <div class="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-slate-800 text-slate-300">
        <Icon size={17} />
      </div>
      <div class="min-w-0 flex-1">
        <div class="text-sm font-medium">{title}</div>
        {desc && <div class="text-xs text-slate-500">{desc}</div>}
        {error && (
          <div role="alert" class="text-xs text-red-400">
            {error}
          </div>
        )}
      </div>
      {children}
    </div>
  );
}

const selectClass =
  'rounded-lg border border-slate-700 bg-slate-950 px-3 py-1.5 text-sm outline-none focus:border-blue-500';

function GeneralTab() {
  const autoStart = useApp((s) => s.settings.autoStart);
  if (!isShell()) return null;
  return (
    <Row icon={Power} title="시스템 시작 시 자동 실행" desc="부팅 시 자동으로 시작">
      <Switch
        testId="autostart"
        on={autoStart}
        onChange={(v) => {
          appStore.getState().updateSettings({ autoStart: v });
          void autoLaunch.set(v);
          toast.success('저장됨', v ? '자동 실행 활성' : '자동 실행 해제');
        }}
      />
    </Row>
  );
}

function lowLatencyDesc(webCodecs: boolean, rendering: boolean, active: boolean): string {
  if (!webCodecs) return '이 환경은 WebCodecs를 지원하지 않습니다 — 사용 불가';
  if (rendering) return '✅ 가동 중 — WebCodecs로 직접 디코딩 중';
  if (active) return '⏳ 핸드셰이크 중 — 첫 키프레임 대기';
  return '호스트 측 토글 · 변경 후 끊고 재접속해야 적용 (30~50ms 단축)';
}

function DisplayTab() {
  const settings = useApp((s) => s.settings);
  const rtc = useWebRTC();
  // The switch is usable only where H.264 can really be encoded, not merely where the API exists.
  const [webCodecs, setWebCodecs] = useState(() => lowLatencySupportKnown() ?? false);
  useEffect(() => {
    let live = true;
    void lowLatencySupported().then((ok) => live && setWebCodecs(ok));
    return () => {
      live = false;
    };
  }, []);
  const [lowLat, setLowLat] = useState(() => readFlag(KEYS.lowLatency));
  useEffect(() => {
    writeKey(KEYS.lowLatency, lowLat ? '1' : '0');
  }, [lowLat]);

  return (
    <>
      <Row
        icon={Zap}
        title="⚡ 초저지연 모드 (실험)"
        desc={lowLatencyDesc(webCodecs, rtc.lowLatRendering, rtc.lowLatencyActive)}
      >
        <Switch
          testId="lowlat"
          on={lowLat && webCodecs}
          disabled={!webCodecs}
          onChange={(v) => {
            if (!webCodecs) return;
            setLowLat(v);
            toast.success('초저지연 모드', v ? '활성 — 끊고 재접속해야 적용' : '해제됨');
          }}
        />
      </Row>
      <Row icon={Gauge} title="기본 화질" desc="원격 화면 품질 (접속 중 적용)">
        <select
          data-testid="quality"
          class={selectClass}
          value={settings.displayQuality}
          onChange={(e) => {
            const q = (e.target as HTMLSelectElement).value as Quality;
            appStore.getState().updateSettings({ displayQuality: q });
            rtcManager.setQuality(q);
            toast.success('화질 변경됨', q);
          }}
        >
          {QUALITY_OPTIONS.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
      </Row>
      <Row
        icon={Server}
        title="대역폭 제한"
        desc={
          settings.maxBandwidthMbps === 0
            ? '무제한'
            : `최대 ${settings.maxBandwidthMbps} Mbps (자동 조절 + RTP 모두 적용)`
        }
      >
        <select
          data-testid="bandwidth"
          class={selectClass}
          value={String(settings.maxBandwidthMbps)}
          onChange={(e) => {
            const n = Number.parseInt((e.target as HTMLSelectElement).value, 10) || 0;
            appStore.getState().updateSettings({ maxBandwidthMbps: n });
            writeKey(KEYS.maxBandwidthMbps, String(n));
            rtcManager.setQuality(appStore.getState().settings.displayQuality);
            toast.success('대역폭 제한', n === 0 ? '무제한' : `${n} Mbps`);
          }}
        >
          {BANDWIDTH_OPTIONS.map(([v, l]) => (
            <option key={v} value={String(v)}>
              {l}
            </option>
          ))}
        </select>
      </Row>
      <Row icon={Clipboard} title="클립보드 자동 동기화" desc="텍스트/파일 자동 동기화">
        <Switch
          testId="clipsync"
          on={settings.clipboardSync}
          onChange={(v) => appStore.getState().updateSettings({ clipboardSync: v })}
        />
      </Row>
    </>
  );
}

function SecurityTab() {
  const allow = useApp((s) => s.settings.allowUnattended);
  const password = useApp((s) => s.settings.unattendedPassword);
  const unattendedRights = useApp((s) => s.settings.unattendedRights);
  const [reveal, setReveal] = useState(false);
  return (
    <>
      <Row icon={KeyRound} title="무인 접속 허용" desc="비밀번호로 수락 없이 접속">
        <Switch
          testId="unattended"
          on={allow}
          onChange={(v) => appStore.getState().updateSettings({ allowUnattended: v })}
        />
      </Row>
      {allow && (
        <Row icon={Lock} title="무인 접속 비밀번호" error={unattendedPasswordProblem(password)}>
          <div class="flex items-center gap-1">
            <input
              data-testid="unattended-password"
              type={(reveal ? 'text' : 'password') as 'password'}
              autocomplete="new-password"
              class="w-[160px] rounded-lg border border-slate-700 bg-slate-950 px-3 py-1.5 text-sm outline-none focus:border-blue-500"
              placeholder="비밀번호 설정"
              value={password}
              onInput={(e) =>
                appStore.getState().updateSettings({ unattendedPassword: (e.target as HTMLInputElement).value })
              }
            />
            <button class="rounded-lg p-1.5 text-slate-400 hover:bg-slate-800" onClick={() => setReveal(!reveal)}>
              {reveal ? <EyeOff size={15} /> : <Eye size={15} />}
            </button>
          </div>
        </Row>
      )}
      {allow && (
        <Row icon={ShieldCheck} title="무인 접속 권한" desc={RIGHTS_TITLE}>
          <RightsChooser
            bare
            rights={unattendedRights}
            onChange={(r) => appStore.getState().updateSettings({ unattendedRights: r })}
            testId="unattended-rights"
          />
        </Row>
      )}
      <Row icon={ShieldCheck} title="E2E 암호화" desc="WebRTC DTLS-SRTP 기본 적용">
        <span class="flex items-center gap-1 text-sm text-emerald-400">
          <Check size={15} /> 활성
        </span>
      </Row>
    </>
  );
}

function NetworkTab() {
  const server = useApp((s) => s.settings.signalingServer);
  return (
    <Row icon={Server} title="시그널링 서버" desc="변경 시 재접속 필요">
      <input
        data-testid="signaling-server"
        class="w-[224px] rounded-lg border border-slate-700 bg-slate-950 px-3 py-1.5 font-mono text-xs outline-none focus:border-blue-500"
        spellcheck={false}
        value={server}
        onInput={(e) => appStore.getState().updateSettings({ signalingServer: (e.target as HTMLInputElement).value })}
      />
    </Row>
  );
}

const ABOUT_ROWS: [string, string][] = [
  ['런타임', 'Chromium 웹뷰 셸 · Preact UI'],
  ['전송', 'WebRTC RTP / DataChannel'],
  ['코덱', 'H.264 (openh264) · WebCodecs ⚡'],
  ['캡처', 'DXGI Desktop Duplication'],
  ['입력', 'XTest (X11) · Win32 SendInput (한영키)'],
  ['시그널링', 'WebSocket wss'],
  ['암호화', 'DTLS-SRTP (E2E)'],
  ['TURN', '자체 호스팅 TURN 서버 (시간 제한 자격 증명)'],
];

/** Where the identity's secrets are kept, for the About page. */
function secretsPlace(k: KeyringStatus | null, shell: boolean): string {
  if (!k) return '…';
  if (k.available) return `시스템 키링 (${k.backend === 'dpapi' ? 'DPAPI' : 'Secret Service'})`;
  if (!shell) return '브라우저 프로필 (AES-GCM 암호화)';
  return `시스템 키링을 사용할 수 없어 프로필에 암호화해 보관합니다${k.error ? ` (${k.error})` : ''}`;
}

function AboutTab() {
  const [keyring, setKeyring] = useState<KeyringStatus | null>(null);
  useEffect(() => {
    let live = true;
    void keyringStatus().then((k) => live && setKeyring(k));
    return () => {
      live = false;
    };
  }, []);
  const rows = [...ABOUT_ROWS, ['비밀 정보 보관', secretsPlace(keyring, isShell())]];
  return (
    <div class="flex flex-col items-center py-6 text-center">
      <AppTile size={64} />
      <div class="mt-3 text-xl font-bold">Veltrun</div>
      <div class="text-sm text-slate-500">{`v${APP_VERSION}`}</div>
      <button
        class="mt-4 flex items-center gap-1.5 rounded-lg bg-slate-800 px-3 py-1.5 text-sm hover:bg-slate-700"
        onClick={() => void openExternal(DOWNLOAD_SITE)}
      >
        <ExternalLink size={14} /> {`${hostOf(DOWNLOAD_SITE)} — 다운로드 / 업데이트`}
      </button>
      <button class="mt-2 text-xs text-slate-500 hover:text-slate-300" onClick={() => void openExternal(HOME_PAGE)}>
        {`Veltrun 팀 · ${hostOf(HOME_PAGE)}`}
      </button>
      <table class="mt-6 w-full max-w-md text-left text-sm">
        <tbody>
          {rows.map(([k, v]) => (
            <tr
              key={k}
              class="border-b border-slate-800/70"
              data-testid={k === '비밀 정보 보관' ? 'about-secrets' : undefined}
            >
              <td class="py-2 pr-4 text-slate-500">{k}</td>
              <td class="py-2 text-slate-300">{v}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export default function SettingsScreen() {
  const [tab, setTab] = useState<Tab>('general');
  return (
    <div class="mx-auto max-w-[1152px] p-6">
      <h1 class="text-xl font-bold">설정</h1>
      <div class="mt-5 flex gap-6">
        <div class="flex w-[192px] shrink-0 flex-col gap-1">
          {TABS.map((t) => {
            const I = t.icon;
            return (
              <button
                key={t.id}
                data-testid={`tab-${t.id}`}
                class={`flex items-center gap-2.5 rounded-lg px-3 py-2 text-left text-sm ${tab === t.id ? 'bg-blue-600/15 text-blue-300' : 'text-slate-300 hover:bg-slate-900'}`}
                onClick={() => setTab(t.id)}
              >
                <I size={16} />
                {t.label}
              </button>
            );
          })}
        </div>
        <div class="min-h-[320px] flex-1 rounded-2xl border border-slate-800 bg-slate-900/50 px-5">
          {tab === 'general' && <GeneralTab />}
          {tab === 'display' && <DisplayTab />}
          {tab === 'security' && <SecurityTab />}
          {tab === 'network' && <NetworkTab />}
          {tab === 'about' && <AboutTab />}
        </div>
      </div>
    </div>
  );
}
