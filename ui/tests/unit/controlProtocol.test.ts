// What a peer's data-channel message is taken for: every member checked before anything acts.
import { describe, expect, it } from 'vitest';
import { decodeControl, encodeControl, readMessage } from '../../src/rtc/controlProtocol';
import { writeCompact } from '../../src/rtc/compactInput';

const text = (v: unknown) => JSON.stringify(v);

describe('control-channel messages', () => {
  it.each([
    ['ping', text({ type: 'ping' }), { kind: 'message', msg: { type: 'ping' } }],
    ['a key frame request', text({ type: 'needKeyframe' }), { kind: 'message', msg: { type: 'needKeyframe' } }],
    [
      'clipboard text',
      text({ type: 'clipboard-text', text: 'x', extra: 1 }),
      { kind: 'message', msg: { type: 'clipboard-text', text: 'x' } },
    ],
    ['clipboard text that is no string', text({ type: 'clipboard-text', text: 5 }), null],
    [
      'a monitor switch (a numeric text counts)',
      text({ type: 'switch-monitor', monitorIndex: '1' }),
      { kind: 'message', msg: { type: 'switch-monitor', monitorIndex: 1 } },
    ],
    ['a monitor switch to no whole number', text({ type: 'switch-monitor', monitorIndex: 1.5 }), null],
    ['a monitor switch without an index', text({ type: 'switch-monitor' }), null],
    [
      'a quality level',
      text({ type: 'set-quality', quality: 'low' }),
      { kind: 'message', msg: { type: 'set-quality', quality: 'low' } },
    ],
    ['an unknown quality level', text({ type: 'set-quality', quality: 'ultra' }), null],
    [
      'a monitor list (entries that are no objects dropped)',
      text({ type: 'monitor-list', monitors: [{ index: 0 }, 3, null] }),
      { kind: 'message', msg: { type: 'monitor-list', monitors: [{ index: 0 }] } },
    ],
    [
      'a monitor list that is no list',
      text({ type: 'monitor-list', monitors: 'all' }),
      { kind: 'message', msg: { type: 'monitor-list', monitors: [] } },
    ],
    [
      'a file answer',
      text({ type: 'file-ack', transferId: 't', ok: 'yes', error: 3 }),
      { kind: 'message', msg: { type: 'file-ack', transferId: 't', ok: false, error: '' } },
    ],
    ['a file start without a transfer id', text({ type: 'file-start', fileName: 'a' }), null],
    [
      "a native host's file options",
      text({ type: 'file-options', maxChunkBytes: 262_144 }),
      { kind: 'message', msg: { type: 'file-options', maxChunkBytes: 262_144 } },
    ],
    ['file options with no whole frame size', text({ type: 'file-options', maxChunkBytes: 'big' }), null],
    ['file options with no frame size', text({ type: 'file-options', maxChunkBytes: 0 }), null],
    [
      'an input event',
      text({ eventType: 'keydown', key: 'a' }),
      { kind: 'input', event: { eventType: 'keydown', key: 'a' } },
    ],
    ['JSON that is no object', text([1, 2]), null],
    ['text that is no JSON', 'not json', null],
    ['binary too short for a compact event', new Uint8Array([1, 0, 0]).buffer, null],
  ])('%s', (_name, data, expected) => {
    expect(decodeControl(data)).toEqual(expected);
  });

  it('a file start or chunk keeps its members for the receiver to check', () => {
    const start = { type: 'file-start', transferId: 't1', fileName: 'a.bin', size: -1, totalChunks: 'x' };
    expect(decodeControl(text(start))).toEqual({
      kind: 'message',
      msg: { type: 'file-start', transferId: 't1', body: start },
    });
    expect(readMessage({ type: 'file-chunk', index: 0 })).toEqual({
      kind: 'message',
      msg: { type: 'file-chunk', transferId: '', body: { type: 'file-chunk', index: 0 } },
    });
  });

  it('compact binary input, as an ArrayBuffer or a view of one, is an input event', () => {
    const move = writeCompact({ eventType: 'mousemove', nx: 0.5, ny: 0.25 })!;
    const event = { eventType: 'mousemove', nx: 0.5, ny: 0.25, button: 0 };
    expect(decodeControl(move)).toEqual({ kind: 'input', event });
    expect(decodeControl(new Uint8Array(move))).toEqual({ kind: 'input', event });
  });

  it('encodes a message as the JSON text peers of earlier versions read', () => {
    expect(encodeControl({ type: 'ping' })).toBe('{"type":"ping"}');
    expect(encodeControl({ type: 'needKeyframe' })).toBe('{"type":"needKeyframe"}');
    expect(encodeControl({ type: 'clipboard-text', text: 'a' })).toBe('{"type":"clipboard-text","text":"a"}');
  });
});
