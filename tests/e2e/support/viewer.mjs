// What the native-host end-to-end suites do through the viewer page: connect to the app, read
// the colour pattern off the viewer's video, aim at a point of the picture, and remember that a
// test failed (so the suite prints the app's log at the end).
import assert from 'node:assert/strict';
import { WAIT, waitForVideo } from '../session/harness.mjs';

/** The viewer asks for the app's screen, the app's user accepts; resolves once video plays. */
export async function askAndAccept(app, viewer) {
  await viewer.page.getByTestId('remote-id').fill(app.id);
  await viewer.page.getByTestId('connect-button').click();
  await app.page.getByRole('dialog').getByRole('button', { name: '수락' }).click({ timeout: WAIT });
  await viewer.page.waitForURL(/#\/viewer$/, { timeout: WAIT });
  await waitForVideo(viewer.page);
}

/**
 * Waits until the viewer's video shows `colours` at the centres of its four quadrants (and, with
 * `size`, at that size: right after a switch the video element may still report the previous
 * size for a frame of the new picture, so both must hold together); returns the frame size.
 * `what` names the pattern in the error.
 */
export async function waitForQuadrants(viewer, colours, { size = null, what = 'the pattern' } = {}) {
  try {
    return await viewer.page.waitForFunction(({ colours, size }) => {
      const v = document.querySelector('[data-testid=remote-video]');
      if (!v || !v.videoWidth) return false;
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext('2d', { willReadFrequently: true });
      g.drawImage(v, 0, 0);
      const centres = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];
      const seen = centres.map(([fx, fy]) => Array.from(g.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data.slice(0, 3)));
      window.__lastPattern = { seen, width: c.width, height: c.height };
      const ok = seen.every((rgb, i) => rgb.every((x, k) => Math.abs(x - colours[i][k]) <= 24));
      const sized = !size || (c.width === size.width && c.height === size.height);
      return ok && sized && { width: c.width, height: c.height };
    }, { colours, size }, { timeout: WAIT, polling: 100 }).then((h) => h.jsonValue());
  } catch (e) {
    const seen = await viewer.page.evaluate(() => window.__lastPattern).catch(() => null);
    const at = size ? ` at ${size.width}x${size.height}` : '';
    throw new Error(`viewer never showed ${what} ${JSON.stringify(colours)}${at}; last seen ${JSON.stringify(seen)}`, { cause: e });
  }
}

/**
 * A point of the viewer's picture, as fractions of it, in the viewer page's coordinates. The
 * viewer measures pointer positions against the video element's box; the point must be on the
 * picture itself (toasts sit over its top right corner).
 */
export async function pictureAt(viewer, fx, fy) {
  const box = await viewer.page.getByTestId('remote-video').boundingBox();
  const point = { x: box.x + fx * box.width, y: box.y + fy * box.height };
  const hit = await viewer.page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.dataset.testid ?? null, point);
  assert.equal(hit, 'remote-video', `(${fx}, ${fy}) of the picture is covered`);
  return point;
}

/** `run(body)` runs a test's body and remembers when it threw; `failed` says whether any did. */
export function failureGuard() {
  const guard = {
    failed: false,
    async run(body) {
      try {
        await body();
      } catch (e) {
        guard.failed = true;
        throw e;
      }
    },
  };
  return guard;
}
