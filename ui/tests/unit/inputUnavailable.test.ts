import { describe, expect, it, vi } from 'vitest';
import { appStore } from '../../src/stores/appStore';
import { createRtcEventHandler } from '../../src/app/rtcEvents';
import { inputUnavailable } from '../../src/rtc/nativeHost';

describe('a native host whose desktop takes no input', () => {
  it.each([
    [{ inputAvailable: false }, true],
    [{ inputAvailable: true }, false],
    [{}, false], // an app that does not tell: input is assumed
    [null, false],
    [undefined, false],
    ['inputAvailable', false],
    [{ inputAvailable: 'false' }, false],
  ])('start_host_session answered %j: notice %s', (answer, expected) => {
    expect(inputUnavailable(answer)).toBe(expected);
  });

  it('tells the user that only the picture is shared', () => {
    const toasts: [string, string, string][] = [];
    const mk = (t: string) => (title: string, message?: string) => (toasts.push([t, title, message ?? '']), 'id');
    const navigate = vi.fn();
    const h = createRtcEventHandler({
      store: appStore,
      toast: {
        success: mk('success'),
        error: mk('error'),
        warning: mk('warning'),
        info: mk('info'),
        connection: mk('connection'),
      },
      navigate,
      notify: vi.fn(),
    });
    h('input-unavailable');
    expect(toasts).toEqual([
      ['warning', '원격 조작 불가', '이 데스크톱은 원격 마우스·키보드 입력을 허용하지 않아 화면만 공유됩니다'],
    ]);
    // The session goes on: nothing ends or leaves the page.
    expect(navigate).not.toHaveBeenCalled();
  });
});
