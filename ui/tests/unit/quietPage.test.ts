// A running session must not keep the app's pages repainting: animations pause while a page is
// hidden, and the surfaces shown for the whole session have no endless animation.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { watchPageVisibility } from '../../src/lib/pageVisibility';

const root = resolve(__dirname, '../..');
const read = (path: string) => readFileSync(resolve(root, path), 'utf8');

function setVisibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('page visibility', () => {
  afterEach(() => setVisibility('visible'));

  it('marks the root while hidden and clears it when shown or unwatched', () => {
    setVisibility('visible');
    const stop = watchPageVisibility();
    expect(document.documentElement.hasAttribute('data-hidden')).toBe(false);
    setVisibility('hidden');
    expect(document.documentElement.hasAttribute('data-hidden')).toBe(true);
    setVisibility('visible');
    expect(document.documentElement.hasAttribute('data-hidden')).toBe(false);
    setVisibility('hidden');
    stop();
    expect(document.documentElement.hasAttribute('data-hidden')).toBe(false);
    setVisibility('hidden');
    expect(document.documentElement.hasAttribute('data-hidden')).toBe(false);
  });

  it('starts hidden when the page loads in the background', () => {
    setVisibility('hidden');
    const stop = watchPageVisibility();
    expect(document.documentElement.hasAttribute('data-hidden')).toBe(true);
    stop();
  });

  it('pauses every animation of a hidden page', () => {
    expect(read('src/styles.css')).toMatch(/:root\[data-hidden\] \*[^{]*\{\s*animation-play-state: paused !important;/);
  });
});

describe('session surfaces', () => {
  it('have no endless animation', () => {
    expect(read('overlay.html')).not.toMatch(/infinite/);
    for (const file of ['src/screens/Home.tsx', 'src/app/HostBanner.tsx']) {
      // (Spinners show only while a connection is being made, never for a whole session.)
      expect(read(file), file).not.toMatch(/animate-(ping|pulse|bounce)/);
    }
  });

  it('beat the overlay dot once per statistics update', () => {
    const html = read('overlay.html');
    document.body.innerHTML = html.slice(html.indexOf('<body>') + 6, html.indexOf('<script'));
    const listeners: Record<string, (payload: unknown) => void> = {};
    (window as unknown as { __VELTRUN__: unknown }).__VELTRUN__ = {
      listen: (name: string, fn: (payload: unknown) => void) => {
        listeners[name] = fn;
      },
      invoke: async () => undefined,
    };
    new Function(read('public/overlay.js'))();
    const dot = document.getElementById('dot')!;
    expect(dot.classList.contains('beat')).toBe(false);
    listeners['session-stats']({ durationSecs: 61, latencyMs: 12 });
    expect(dot.classList.contains('beat')).toBe(true);
    expect(document.getElementById('timer')!.textContent).toBe('1:01');
    listeners['session-stats']({ durationSecs: 62, latencyMs: 12 });
    expect(dot.classList.contains('beat')).toBe(false);
  });
});
