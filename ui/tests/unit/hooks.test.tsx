import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { appStore, defaultSettings, effectivePassword } from '../../src/stores/appStore';
import { notificationStore } from '../../src/stores/notificationStore';
import { rtcManager, signalingClient } from '../../src/app/services';
import { PASSWORD_SETTLE_MS, useSignaling } from '../../src/signaling/useSignaling';
import { OverlayDriver } from '../../src/app/overlayDriver';
import SettingsScreen from '../../src/screens/Settings';
import { serverPassword } from '../../src/lib/passwordProof';

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
  appStore.setState({ myId: '123 456 789', settings: defaultSettings('ws://127.0.0.1:8080/ws') });
  notificationStore.getState().clearAll();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('useSignaling', () => {
  it('connects with the id without spaces and registers (derived) a typed password once typing pauses', async () => {
    const derived = async (pw: string) => serverPassword(pw, '123456789');
    const expected = [
      ['123456789', ''],
      ['123456789', await derived('long-enough')],
      ['123456789', await derived('new-pw-1')],
      ['123456789', ''],
    ];
    vi.useFakeTimers();
    try {
      const connect = vi.spyOn(signalingClient, 'connect').mockImplementation(() => {});
      function Probe() {
        useSignaling(() => {});
        return null;
      }
      // The derivation resolves in a few microtasks once the library is loaded.
      const flush = () =>
        act(async () => {
          for (let i = 0; i < 10; i++) await Promise.resolve();
        });
      render(<Probe />);
      const set = async (patch: object) => {
        act(() => appStore.getState().updateSettings(patch));
        await flush();
      };
      const wait = async (ms: number) => {
        act(() => {
          vi.advanceTimersByTime(ms);
        });
        await flush();
      };
      await flush();
      await set({ unattendedPassword: 'long-enough' }); // not allowed yet: still empty
      await set({ allowUnattended: true });
      await wait(PASSWORD_SETTLE_MS);
      for (const typed of ['n', 'ne', 'new', 'new-', 'new-p', 'new-pw', 'new-pw-', 'new-pw-1']) {
        await set({ unattendedPassword: typed });
        await wait(100);
      }
      await wait(PASSWORD_SETTLE_MS);
      await set({ allowUnattended: false }); // switched off: at once
      expect(connect.mock.calls.at(-1)).toEqual(['123456789', '']);
      await set({ allowUnattended: true });
      await set({ unattendedPassword: 'short' }); // under 8 characters: never registered
      await wait(PASSWORD_SETTLE_MS);
      expect(connect.mock.calls).toEqual(expected);
      expect(JSON.stringify(connect.mock.calls)).not.toContain('new-pw-1');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('settings screen', () => {
  it('bandwidth limit stores the value, mirrors it to local storage and re-applies the quality', () => {
    const setQuality = vi.spyOn(rtcManager, 'setQuality');
    render(<SettingsScreen />);
    fireEvent.click(screen.getByTestId('tab-display'));
    fireEvent.change(screen.getByTestId('bandwidth'), { target: { value: '3' } });
    expect(appStore.getState().settings.maxBandwidthMbps).toBe(3);
    expect(localStorage.getItem('vtr.maxBandwidthMbps')).toBe('3');
    expect(setQuality).toHaveBeenCalledWith('high');
    expect(screen.getByText('최대 3 Mbps (자동 조절 + RTP 모두 적용)')).toBeTruthy();
    expect(notificationStore.getState().notifications.map((n) => [n.title, n.message])).toEqual([
      ['대역폭 제한', '3 Mbps'],
    ]);
  });

  it('without WebCodecs the low-latency switch cannot change and shows why', () => {
    render(<SettingsScreen />);
    fireEvent.click(screen.getByTestId('tab-display'));
    expect(localStorage.getItem('vtr.lowLatency')).toBe('0'); // written when the tab is shown
    fireEvent.click(screen.getByTestId('lowlat'));
    expect(localStorage.getItem('vtr.lowLatency')).toBe('0');
    expect(screen.getByText('이 환경은 WebCodecs를 지원하지 않습니다 — 사용 불가')).toBeTruthy();
    expect(notificationStore.getState().notifications).toEqual([]);
  });

  it('the unattended password field exists only while unattended access is on', () => {
    render(<SettingsScreen />);
    fireEvent.click(screen.getByTestId('tab-security'));
    expect(screen.queryByTestId('unattended-password')).toBeNull();
    fireEvent.click(screen.getByTestId('unattended'));
    fireEvent.input(screen.getByTestId('unattended-password'), { target: { value: 'pw' } });
    expect(appStore.getState().settings).toMatchObject({ allowUnattended: true, unattendedPassword: 'pw' });
    expect(screen.getByRole('alert').textContent).toBe('무인 접속 비밀번호는 8자 이상이어야 합니다');
    expect(effectivePassword(appStore.getState().settings)).toBe('');
    fireEvent.input(screen.getByTestId('unattended-password'), { target: { value: '비밀번호여덟글자' } });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(effectivePassword(appStore.getState().settings)).toBe('비밀번호여덟글자');
    expect((screen.getByTestId('unattended-password') as HTMLInputElement).type).toBe('password');
  });
});

describe('session overlay', () => {
  const session = {
    sessionId: 's',
    peerId: '1',
    peerName: 'Desk',
    peerPlatform: 'Linux',
    startedAt: 10_000,
    latencyMs: 0,
    bandwidthMbps: 0,
    fps: 0,
  };

  const shown = (role: 'host' | 'viewer', s: typeof session) => ({ phase: 'active' as const, role, session: s });

  it('shows once per session and role, updates every second, hides when the session ends', async () => {
    vi.useFakeTimers();
    let now = 12_500;
    const invoke = vi.fn(async () => null);
    const d = new OverlayDriver({ invoke, lowLatency: () => false, now: () => now });
    d.update(shown('viewer', session));
    d.update(shown('viewer', { ...session, latencyMs: 30 })); // stats only: no new show
    vi.advanceTimersByTime(1000);
    d.update(shown('host', { ...session, latencyMs: 30 }));
    now = 5_000; // a clock that went backwards never gives a negative duration
    vi.advanceTimersByTime(1000);
    d.update({ phase: 'reconnecting', role: 'host', session: { ...session, latencyMs: 30 } }); // still shown
    d.update({ phase: 'idle', role: null, session: null });
    vi.advanceTimersByTime(3000);
    expect(invoke.mock.calls).toEqual([
      ['overlay_show', { role: 'viewer', peerName: 'Desk' }],
      ['overlay_update', { latencyMs: 30, durationSecs: 2, lowLatency: false }],
      ['overlay_show', { role: 'host', peerName: 'Desk' }],
      ['overlay_update', { latencyMs: 30, durationSecs: 0, lowLatency: false }],
      ['overlay_hide'],
    ]);
    vi.useRealTimers();
  });

  it('no hide without an earlier show', () => {
    const invoke = vi.fn(async () => null);
    new OverlayDriver({ invoke, lowLatency: () => false, now: () => 0 }).update({
      phase: 'requesting',
      role: 'viewer',
      session: null,
    });
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe('shell runtime', () => {
  it('general tab switches start at log-in through the shell; the header offers the debug button', async () => {
    const { resetRuntimeForTests } = await import('../../src/lib/runtime');
    const { Header } = await import('../../src/app/Header');
    const invoke = vi.fn(async () => true);
    window.__VELTRUN__ = { invoke, listen: vi.fn(async () => () => {}) };
    resetRuntimeForTests();
    try {
      render(<SettingsScreen />);
      fireEvent.click(screen.getByTestId('autostart'));
      expect(appStore.getState().settings.autoStart).toBe(true);
      expect(invoke).toHaveBeenCalledWith('set_auto_launch', { enabled: true });
      expect(notificationStore.getState().notifications.map((n) => [n.title, n.message])).toEqual([
        ['저장됨', '자동 실행 활성'],
      ]);
      cleanup();
      render(<Header />);
      fireEvent.click(screen.getByTitle('개발자 도구 — Console 로그 확인'));
      expect(invoke).toHaveBeenCalledWith('open_devtools', undefined);
    } finally {
      delete window.__VELTRUN__;
      resetRuntimeForTests();
    }
  });
});
