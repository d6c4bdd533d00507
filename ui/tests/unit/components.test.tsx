import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { appStore } from '../../src/stores/appStore';
import { notificationStore } from '../../src/stores/notificationStore';
import { RequestDialog } from '../../src/app/RequestDialog';
import { Toast } from '../../src/app/Toasts';
import { readTrustedPeers } from '../../src/lib/trustedPeers';
import { FilePanel } from '../../src/screens/viewer/FilePanel';
import type { RtcManagerApi } from '../../src/rtc/types';

const request = {
  sessionId: 'sess-1',
  fromId: '123456789',
  fromInfo: { hostname: 'Laptop', platform: 'Linux x86_64', publicKey: btoa('V'.repeat(32)) },
};

beforeEach(() => {
  vi.useFakeTimers();
  appStore.setState({ incomingRequest: null, queuedRequests: [] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('request dialog', () => {
  it('shows the requester and counts down from 30; at 0 it refuses', () => {
    const respond = vi.fn();
    render(<RequestDialog respond={respond} />);
    act(() => appStore.getState().setIncomingRequest(request));
    expect(screen.getByText('원격 접속 요청')).toBeTruthy();
    expect(screen.getByText('Laptop')).toBeTruthy();
    expect(screen.getByText('ID: 123 456 789')).toBeTruthy();
    expect(screen.getByText('Unknown IP')).toBeTruthy();
    expect(screen.getByTestId('countdown').textContent).toBe('30s');
    act(() => void vi.advanceTimersByTime(29_000));
    expect(screen.getByTestId('countdown').textContent).toBe('1s');
    expect(respond).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(1_000));
    expect(respond).toHaveBeenCalledWith('sess-1', false);
    expect(appStore.getState().incomingRequest).toBeNull();
    expect(screen.queryByText('원격 접속 요청')).toBeNull();
  });

  it('a new request waits its turn; the next one shows with the time it has left and its own arming', () => {
    vi.setSystemTime(1_800_000_000_000);
    const respond = vi.fn();
    render(<RequestDialog respond={respond} />);
    act(() => appStore.getState().setIncomingRequest({ ...request, receivedAt: Date.now() }));
    act(() => void vi.advanceTimersByTime(20_000));
    // A request arriving while the user reads (or is about to click) does not take the dialog's place.
    act(() =>
      appStore.getState().setIncomingRequest({ ...request, sessionId: 'sess-2', fromInfo: {}, receivedAt: Date.now() }),
    );
    expect(screen.getByText('Laptop')).toBeTruthy();
    expect(screen.getByTestId('countdown').textContent).toBe('10s');
    expect(screen.getByTestId('waiting').textContent).toBe('대기 중인 요청 1건');
    act(() => void vi.advanceTimersByTime(5_000));
    fireEvent.click(screen.getByText('수락'));
    expect(respond).toHaveBeenLastCalledWith('sess-1', true);

    expect(screen.getByText('알 수 없는 장치')).toBeTruthy();
    expect(screen.getByTestId('countdown').textContent).toBe('25s');
    expect(screen.queryByTestId('waiting')).toBeNull();
    expect((screen.getByText('수락') as HTMLButtonElement).disabled).toBe(true);
  });

  it('accept arms one second after the content changed; a click before that does nothing', () => {
    const respond = vi.fn();
    render(<RequestDialog respond={respond} />);
    act(() => appStore.getState().setIncomingRequest(request));
    const accept = () => screen.getByText('수락') as HTMLButtonElement;
    expect(accept().disabled).toBe(true);
    fireEvent.click(accept());
    act(() => void vi.advanceTimersByTime(999));
    fireEvent.click(accept());
    expect(respond).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(1));
    expect(accept().disabled).toBe(false);
    fireEvent.click(accept());
    expect(respond).toHaveBeenCalledWith('sess-1', true);
  });

  it('accepting answers yes and trusts the device; the backdrop refuses', () => {
    vi.setSystemTime(1_800_000_000_000);
    const respond = vi.fn();
    render(<RequestDialog respond={respond} />);
    act(() => appStore.getState().setIncomingRequest(request));
    act(() => void vi.advanceTimersByTime(1_000));
    fireEvent.click(screen.getByText('수락'));
    expect(respond).toHaveBeenLastCalledWith('sess-1', true);
    // accepted once armed, with the key the dialog showed
    expect(readTrustedPeers()).toEqual({ '123456789': { t: 1_800_000_001_000, key: btoa('V'.repeat(32)) } });

    act(() => appStore.getState().setIncomingRequest({ ...request, sessionId: 'sess-3' }));
    fireEvent.click(screen.getByRole('dialog').parentElement!);
    expect(respond).toHaveBeenLastCalledWith('sess-3', false);
  });
});

describe('toasts', () => {
  it('a toast with duration 0 stays and has no shrinking bar; a timed one removes itself', () => {
    const store = notificationStore.getState();
    store.clearAll();
    const sticky = store.addNotification({ type: 'info', title: 'stay', duration: 0 });
    store.addNotification({ type: 'success', title: 'go' });
    act(() => void vi.advanceTimersByTime(5000));
    expect(notificationStore.getState().notifications.map((n) => n.title)).toEqual(['stay']);
    const n = notificationStore.getState().notifications[0];
    const { container } = render(<Toast n={n} onClose={() => {}} />);
    expect(container.querySelector('.toast-bar')).toBeNull();
    expect(n.id).toBe(sticky);
  });

  it('an action runs and closes the toast', () => {
    const onClick = vi.fn();
    const onClose = vi.fn();
    render(
      <Toast
        n={{ id: 'x', type: 'warning', title: 't', duration: 5000, createdAt: 0, action: { label: '다시', onClick } }}
        onClose={onClose}
      />,
    );
    fireEvent.click(screen.getByText('다시'));
    expect(onClick).toHaveBeenCalled();
    expect(onClose).toHaveBeenCalledWith('x');
  });
});

describe('file panel', () => {
  it('a running transfer shows its percentage, speed and time left; done shows the check and drops them; a failure says so', () => {
    let emit: (event: string, p: Record<string, unknown>) => void = () => {};
    const rtc = { onEvent: (h: typeof emit) => ((emit = h), () => {}) } as unknown as RtcManagerApi;
    const now = vi.spyOn(performance, 'now');
    render(<FilePanel rtc={rtc} onClose={() => {}} />);
    const MB = 1_048_576;
    act(() => emit('file-receiving', { transferId: 't', name: 'big.bin', size: 40 * MB }));
    now.mockReturnValue(1000);
    act(() => emit('file-progress', { transferId: 't', name: 'big.bin', progress: 0, bytes: 0, size: 40 * MB }));
    expect(screen.queryByTestId('file-row-detail')).toBeNull();
    now.mockReturnValue(2000);
    act(() => emit('file-progress', { transferId: 't', name: 'big.bin', progress: 25, bytes: 10 * MB, size: 40 * MB }));
    expect(screen.getByTestId('file-row').textContent).toContain('25%');
    expect(screen.getByTestId('file-row-detail').textContent).toBe('10.0MB/s · 3초 남음');
    act(() => emit('file-received', { transferId: 't', name: 'big.bin', size: 40 * MB }));
    expect(screen.queryByTestId('file-row-detail')).toBeNull();

    act(() => emit('file-sending', { transferId: 'u', name: 'other.bin', size: MB }));
    act(() => emit('file-failed', { transferId: 'u', name: 'other.bin', error: 'x' }));
    expect(screen.getAllByTestId('file-row')[1].querySelector('[title]')?.getAttribute('title')).toBe('실패');
    now.mockRestore();
  });
});
