import { describe, expect, it } from 'vitest';
import { cropRectFor } from '../../src/rtc/monitorCrop';
import type { MonitorInfo } from '../../src/lib/platform';

const mon = (index: number, x: number | undefined, y: number | undefined, width: number, height: number): MonitorInfo => ({
  index, name: `m${index}`, x, y, width, height,
});
const sideBySide = [mon(0, 0, 0, 1280, 720), mon(1, 1280, 0, 1280, 720)];
const mixed = [mon(0, 1920, 0, 1920, 1080), mon(1, 0, 360, 1280, 720)]; // primary on the right, lower left one

describe('cropRectFor', () => {
  it.each([
    ['first of two, full size', sideBySide, 0, 2560, 720, { x: 0, y: 0, width: 1280, height: 720 }],
    ['second of two, full size', sideBySide, 1, 2560, 720, { x: 1280, y: 0, width: 1280, height: 720 }],
    ['second of two, frame scaled to 1920 wide', sideBySide, 1, 1920, 540, { x: 960, y: 0, width: 960, height: 540 }],
    ['origin is the leftmost, topmost edge', mixed, 0, 3840, 1080, { x: 1920, y: 0, width: 1920, height: 1080 }],
    ['lower monitor keeps its offset', mixed, 1, 3840, 1080, { x: 0, y: 360, width: 1280, height: 720 }],
    ['odd offsets are made even', [mon(0, 0, 0, 1001, 720), mon(1, 1001, 0, 999, 720)], 1, 2000, 720, { x: 1002, y: 0, width: 998, height: 720 }],
  ])('%s', (_name, monitors, index, w, h, want) => {
    expect(cropRectFor(monitors, index, w, h)).toEqual(want);
  });

  it.each([
    ['one monitor', [mon(0, 0, 0, 1920, 1080)], 0, 1920, 1080],
    ['a frame of one monitor only (another shape)', sideBySide, 1, 1280, 720],
    ['no positions known', [mon(0, undefined, undefined, 1280, 720), mon(1, undefined, undefined, 1280, 720)], 1, 2560, 720],
    ['unknown index', sideBySide, 5, 2560, 720],
    ['empty frame', sideBySide, 0, 0, 0],
    ['monitor fills the frame (mirrored)', [mon(0, 0, 0, 1280, 720), mon(1, 0, 0, 1280, 720)], 1, 1280, 720],
  ])('none for %s', (_name, monitors, index, w, h) => {
    expect(cropRectFor(monitors, index, w, h)).toBeNull();
  });
});
