// The host's user chooses the viewer's rights in the request dialog and withdraws them from the
// banner; the viewer's screen shows what it got.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { appStore } from '../../src/stores/appStore';
import { RequestDialog } from '../../src/app/RequestDialog';
import { HostBanner } from '../../src/app/HostBanner';
import { RightsBadge } from '../../src/screens/viewer/RightsBadge';
import { createServerMessageHandler, type FrameDeps } from '../../src/app/serverMessages';
import { hostConsent } from '../../src/app/hostConsent';
import { FULL_RIGHTS, VIEW_ONLY, withRight, type SessionRights } from '../../src/rtc/sessionRights';

const VIEWER_KEY = btoa('V'.repeat(32));
const request = { sessionId: 'sess-r', fromId: '123456789', fromInfo: { hostname: 'Laptop', publicKey: VIEWER_KEY } };

beforeEach(() => {
  vi.useFakeTimers();
  appStore.setState({ incomingRequest: null, queuedRequests: [], grants: { bySession: {}, byPeer: {} } });
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function frame() {
  const startSharing = vi.fn(async () => {});
  const sent: unknown[] = [];
  const deps = {
    store: appStore,
    toast: { info: vi.fn(), success: vi.fn(), warning: vi.fn(), error: vi.fn() },
    rtc: {
      role: null,
      peerId: null,
      disconnect: vi.fn(),
      cleanup: vi.fn(),
      startSharing,
      authorizeHostSession: vi.fn(),
      expectUnattendedProof: vi.fn(),
    },
    consent: hostConsent,
    send: (m: unknown) => sent.push(m),
    navigate: vi.fn(),
    inject: vi.fn(),
    now: () => Date.now(),
    renewIdentity: vi.fn(),
  } as unknown as FrameDeps;
  return { handle: createServerMessageHandler(deps), startSharing, sent };
}

describe('the request dialog grants rights', () => {
  it.each([
    ['as offered: control, clipboard and files', [] as string[], FULL_RIGHTS],
    ['view only', ['control'], { ...FULL_RIGHTS, control: false }],
    ['nothing but the picture', ['control', 'clipboard', 'files'], VIEW_ONLY],
  ])('%s; the session starts with them, and the trust window lets the device in again with them', (_n, off, want) => {
    render(<RequestDialog respond={vi.fn()} />);
    act(() => appStore.getState().setIncomingRequest(request));
    for (const right of off) fireEvent.click(screen.getByTestId(`request-rights-${right}`));
    expect(!!screen.queryByTestId('request-rights-view-only')).toBe(off.includes('control'));
    act(() => void vi.advanceTimersByTime(1_500));
    fireEvent.click(screen.getByText('수락'));

    const { handle, startSharing, sent } = frame();
    handle({ type: 'connect_established', sessionId: 'sess-r', peerId: '123456789' });
    expect(startSharing).toHaveBeenLastCalledWith('123456789', want);
    // Used up: the same session id established again is refused.
    handle({ type: 'connect_established', sessionId: 'sess-r', peerId: '123456789' });
    expect(startSharing).toHaveBeenCalledTimes(1);
    expect(sent).toContainEqual({ type: 'disconnect', sessionId: 'sess-r' });
    // Asked again within five minutes: let in without the dialog, with the same rights.
    handle({
      type: 'incoming_connection',
      sessionId: 'sess-again',
      fromId: '123456789',
      fromInfo: { publicKey: VIEWER_KEY },
    });
    handle({ type: 'connect_established', sessionId: 'sess-again', peerId: '123456789' });
    expect(startSharing).toHaveBeenCalledTimes(2);
    expect(startSharing).toHaveBeenLastCalledWith('123456789', want);
  });

  it("an unattended session gets the setting's choice", () => {
    appStore
      .getState()
      .updateSettings({ allowUnattended: true, unattendedRights: withRight(VIEW_ONLY, 'files', true) });
    const { handle, startSharing } = frame();
    handle({ type: 'connect_established', sessionId: 'u1', peerId: '123456789', unattended: true });
    expect(startSharing).toHaveBeenLastCalledWith('123456789', withRight(VIEW_ONLY, 'files', true));
  });
});

describe('the banner withdraws a right', () => {
  it('offers to withdraw only what the viewer holds, and says when it may only watch', () => {
    const onRights = vi.fn();
    const session = {
      sessionId: 's',
      peerId: '123456789',
      peerName: 'Laptop',
      peerPlatform: 'Linux',
      startedAt: 0,
      latencyMs: 0,
      bandwidthMbps: 0,
      fps: 0,
    };
    const { rerender } = render(
      <HostBanner session={session} reconnecting={false} onEnd={vi.fn()} rights={FULL_RIGHTS} onRights={onRights} />,
    );
    fireEvent.click(screen.getByTestId('host-withdraw-control'));
    expect(onRights).toHaveBeenLastCalledWith({ ...FULL_RIGHTS, control: false });
    const later: SessionRights = { ...VIEW_ONLY, clipboard: true };
    rerender(<HostBanner session={session} reconnecting={false} onEnd={vi.fn()} rights={later} onRights={onRights} />);
    expect(screen.queryByTestId('host-withdraw-control')).toBeNull();
    expect(screen.queryByTestId('host-withdraw-files')).toBeNull();
    expect(screen.getByTestId('host-rights-view-only').textContent).toBe('보기 전용');
    expect(screen.getByTestId('host-end')).toBeTruthy();
  });
});

describe("the viewer's badge", () => {
  it.each([
    [null, null],
    [FULL_RIGHTS, '원격 제어 · 클립보드 · 파일 전송'],
    [VIEW_ONLY, '보기 전용'],
  ])('%j shows %j', (rights, text) => {
    render(<RightsBadge rights={rights} />);
    expect(screen.queryByTestId('viewer-rights')?.textContent ?? null).toBe(text);
  });
});
