// Some desktops (X11 among them) offer one capture source for the whole screen, however many
// monitors it spans. The host then sends only the selected monitor's part of each frame, so the
// picture and the input (which goes to the selected monitor) agree.
import type { MonitorInfo } from '../lib/platform';

export interface CropRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

const even = (v: number) => Math.max(0, Math.round(v / 2) * 2);

/**
 * The part of a whole-screen frame that shows monitor `index`, or null when the frame is not a
 * picture of all monitors together (a capture of one monitor, unknown geometry) or when the
 * monitor fills the frame anyway. The frame may be scaled; the rectangle is aligned to even
 * pixels, as 4:2:0 frames need.
 */
export function cropRectFor(monitors: MonitorInfo[], index: number, frameWidth: number, frameHeight: number): CropRect | null {
  const m = monitors.find((e) => e.index === index);
  if (!m || monitors.length < 2 || frameWidth <= 0 || frameHeight <= 0) return null;
  if (monitors.some((e) => !Number.isFinite(e.x) || !Number.isFinite(e.y) || !(e.width > 0) || !(e.height > 0))) return null;
  const left = Math.min(...monitors.map((e) => e.x as number));
  const top = Math.min(...monitors.map((e) => e.y as number));
  const right = Math.max(...monitors.map((e) => (e.x as number) + e.width));
  const bottom = Math.max(...monitors.map((e) => (e.y as number) + e.height));
  const sx = frameWidth / (right - left);
  const sy = frameHeight / (bottom - top);
  // A frame of another shape is not the whole screen (one monitor's own source, say).
  if (Math.abs(sx - sy) > 0.02 * Math.max(sx, sy)) return null;
  const x = even(((m.x as number) - left) * sx);
  const y = even(((m.y as number) - top) * sy);
  const rect = {
    x,
    y,
    width: Math.min(even(m.width * sx), frameWidth - x),
    height: Math.min(even(m.height * sy), frameHeight - y),
  };
  if (rect.width <= 0 || rect.height <= 0) return null;
  if (rect.x === 0 && rect.y === 0 && rect.width >= frameWidth - 1 && rect.height >= frameHeight - 1) return null;
  return rect;
}

// Chromium's breakout-box streams (not yet in TypeScript's DOM library).
interface TrackProcessor {
  readable: ReadableStream<VideoFrame>;
}
type TrackGenerator = MediaStreamTrack & { writable: WritableStream<VideoFrame> };
interface BreakoutBox {
  MediaStreamTrackProcessor?: new (init: { track: MediaStreamTrack }) => TrackProcessor;
  MediaStreamTrackGenerator?: new (init: { kind: 'video' }) => TrackGenerator;
}

export interface CroppedCapture {
  /** What the connection sends: the monitor's part of the source. */
  track: MediaStreamTrack;
  /** Ends the source and the cropped track. */
  stop(): void;
}

/**
 * A track showing `monitors[index]`'s part of a whole-screen `source`, or null when no cropping
 * is needed or the browser cannot crop a track. Frames are cropped without a copy.
 */
export function cropToMonitor(source: MediaStreamTrack, monitors: MonitorInfo[], index: number): CroppedCapture | null {
  const box = globalThis as unknown as BreakoutBox;
  const settings = source.getSettings();
  const rect = cropRectFor(monitors, index, settings.width ?? 0, settings.height ?? 0);
  if (!rect || !box.MediaStreamTrackProcessor || !box.MediaStreamTrackGenerator) return null;
  const processor = new box.MediaStreamTrackProcessor({ track: source });
  const generator = new box.MediaStreamTrackGenerator({ kind: 'video' });
  let current = rect;
  const crop = new TransformStream<VideoFrame, VideoFrame>({
    transform(frame, out) {
      try {
        // A resized screen changes the frame size: the rectangle follows it.
        if (current.x + current.width > frame.codedWidth || current.y + current.height > frame.codedHeight) {
          const next = cropRectFor(monitors, index, frame.codedWidth, frame.codedHeight);
          if (!next) return;
          current = next;
        }
        out.enqueue(new VideoFrame(frame, { visibleRect: current, displayWidth: current.width, displayHeight: current.height }));
      } catch (e) {
        console.warn('[RTC] frame crop:', e);
      } finally {
        frame.close();
      }
    },
  });
  processor.readable
    .pipeThrough(crop)
    .pipeTo(generator.writable)
    .catch(() => {
      /* ended with the source or the generator */
    });
  return {
    track: generator,
    stop() {
      source.onended = null;
      source.stop();
      generator.stop();
    },
  };
}
