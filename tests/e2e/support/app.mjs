// The desktop app for end-to-end suites: a child's output to wait on, a private Xvfb, and the
// real `veltrun` app started with its web view's DevTools endpoint open, reached over CDP.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

const { chromium } = createRequire(join(process.env.VELTRUN_UI_DIR, 'package.json'))('playwright-core');

const WAIT = 20_000;
export const APP_ORIGIN = 'https://app.veltrun.invalid';
export const START_WAIT = 60_000; // the app's own Chromium starting on a busy machine

/** A child's output, kept whole, with a way to wait for a line that matches. */
export class Output {
  constructor(...streams) {
    this.text = '';
    this.waiters = new Set();
    for (const s of streams) {
      s.setEncoding('utf8');
      s.on('data', (d) => {
        this.text += d;
        for (const w of [...this.waiters]) w();
      });
    }
  }

  /** Resolves once `pattern` matches the output written after `from` (an offset into it). */
  wait(pattern, { from = 0, timeout = WAIT } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.text.slice(from).match(pattern);
        if (!m) return false;
        this.waiters.delete(check);
        clearTimeout(timer);
        resolve(m);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no output matching ${pattern} within ${timeout} ms`));
      }, timeout);
      if (!check()) this.waiters.add(check);
    });
  }
}

export function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** Xvfb on a display number of its own choosing (-displayfd). */
export function startXvfb(screen) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.env.VELTRUN_XVFB || 'Xvfb',
      ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let number = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${err}`)), WAIT);
    proc.stderr.on('data', (d) => (err += d));
    proc.stdio[3].on('data', (d) => {
      number += d;
      if (!number.includes('\n')) return;
      clearTimeout(timer);
      resolve({ proc, display: `:${number.trim()}` });
    });
    proc.on('exit', (code) => reject(new Error(`Xvfb exited (${code}): ${err}`)));
  });
}

async function connectOverCdp(port, proc) {
  const deadline = Date.now() + START_WAIT;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`the app exited (${proc.exitCode})`);
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 5_000 });
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await delay(250); // the endpoint opens once the web view has started; nothing announces it
    }
  }
}

/** The app's main page, once its page bridge is in place. */
async function mainPage(browser) {
  const deadline = Date.now() + START_WAIT;
  for (;;) {
    for (const page of browser.contexts().flatMap((c) => c.pages())) {
      if (!page.url().startsWith(`${APP_ORIGIN}/index.html`)) continue;
      const ready = await page.evaluate(() => typeof window.__VELTRUN__ === 'object' && document.readyState === 'complete')
        .catch(() => false);
      if (ready) return page;
    }
    if (Date.now() > deadline) throw new Error('the app showed no main page');
    await delay(250);
  }
}

/**
 * Starts the app `bin` (with `args`: a wrapper's, the app's path among them) with `env` and its
 * web view's DevTools endpoint on a free port; resolves with { proc, out, browser, page, port }
 * once its main page is ready. A start that fails leaves no process behind.
 */
export async function launchApp(bin, env, args = []) {
  const port = await freeTcpPort();
  const proc = spawn(bin, args, { env: { ...env, VELTRUN_WEBVIEW_DEBUG_PORT: String(port) }, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = new Output(proc.stdout, proc.stderr);
  try {
    const browser = await connectOverCdp(port, proc);
    const page = await mainPage(browser);
    return { proc, out, browser, page, port };
  } catch (e) {
    proc.kill('SIGKILL');
    throw new Error(`${e.message}\napp output:\n${out.text}`, { cause: e });
  }
}
