import { afterEach, describe, expect, it, vi } from 'vitest';
import { resetRuntimeForTests, runtimeKind } from '../../src/lib/runtime';
import { autoLaunch, clipboardBridge, monitorControl, notifier, inputSink } from '../../src/lib/platform';

afterEach(() => {
  delete window.__VELTRUN__;
  resetRuntimeForTests();
  vi.restoreAllMocks();
});

function installBridge(invoke: (cmd: string, args?: unknown) => Promise<unknown>) {
  window.__VELTRUN__ = { invoke: vi.fn(invoke), listen: vi.fn(async () => () => {}) };
  resetRuntimeForTests();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  return window.__VELTRUN__.invoke as ReturnType<typeof vi.fn>;
}

describe('platform layer', () => {
  it('the shell runtime calls the native commands with their argument names', async () => {
    const invoke = installBridge(async (cmd) =>
      cmd === 'get_monitors'
        ? [{ index: 0, name: 'A', width: 1920, height: 1080 }]
        : cmd === 'set_auto_launch'
          ? false
          : cmd === 'clipboard_get_files'
            ? { name: 'a.txt', data: 'aGk=', size: 2 }
            : cmd === 'platform.clipboard.read_text'
              ? 'clip'
              : null,
    );
    expect(runtimeKind()).toBe('shell');
    await notifier.send('t', 'm');
    expect(await autoLaunch.set(true)).toBe(false);
    inputSink.send({ eventType: 'keydown', key: 'a', code: 'KeyA' });
    expect(await monitorControl.list()).toHaveLength(1);
    await monitorControl.switch(1);
    expect(await clipboardBridge.getText()).toBe('clip');
    await clipboardBridge.setText('x');
    expect(await clipboardBridge.getFiles()).toEqual({ name: 'a.txt', data: 'aGk=', size: 2 });
    expect(invoke.mock.calls).toEqual([
      ['notify', { title: 't', message: 'm' }],
      ['set_auto_launch', { enabled: true }],
      ['inject_input', { data: { eventType: 'keydown', key: 'a', code: 'KeyA' } }],
      ['get_monitors'],
      ['switch_monitor', { target: 1 }],
      ['platform.clipboard.read_text'],
      ['platform.clipboard.write_text', { text: 'x' }],
      ['clipboard_get_files'],
    ]);
  });

  it('every operation has its failure result when the shell rejects or throws', async () => {
    installBridge(async () => {
      throw 'native failure';
    });
    await expect(notifier.send('t', 'm')).resolves.toBeUndefined();
    expect(await autoLaunch.set(true)).toBe(true);
    expect(() => inputSink.send({})).not.toThrow();
    expect(await monitorControl.list()).toEqual([]);
    await expect(monitorControl.switch(0)).resolves.toBeUndefined();
    expect(await clipboardBridge.getText()).toBe('');
    expect(await clipboardBridge.getFiles()).toBeNull();
  });

  it('a file result without a name counts as none', async () => {
    installBridge(async () => ({ data: 'aGk=', size: 2 }));
    expect(await clipboardBridge.getFiles()).toBeNull();
  });

  it('the web runtime answers locally', async () => {
    resetRuntimeForTests();
    vi.spyOn(console, 'info').mockImplementation(() => {});
    expect(runtimeKind()).toBe('web');
    expect(await autoLaunch.set(false)).toBe(false);
    expect(await monitorControl.list()).toEqual([]);
    expect(await clipboardBridge.getFiles()).toBeNull();
    expect(await clipboardBridge.getText()).toBe(''); // no clipboard permission in the test page
  });
});
