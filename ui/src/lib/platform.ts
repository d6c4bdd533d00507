// The platform layer: the only way screens and the RTC manager reach the operating system.
// Every operation works in both runtimes and never throws; each has a defined failure result.
import { bridge } from './runtime';

export interface MonitorInfo {
  index: number;
  name: string;
  width: number;
  height: number;
  id?: number;
  sourceId?: string;
  isPrimary?: boolean;
}

export interface ClipboardFile {
  name: string;
  data: string; // base64
  size: number;
}

/** Invoke a shell command; rejects with the error text. Only for callers that handle failure. */
export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) throw new Error(`${command}: not available in the web runtime`);
  return (await b.invoke(command, args)) as T;
}

/** Listen to a shell event; resolves with the remover, or null in the web runtime or on failure. */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<(() => void) | null> {
  const b = bridge();
  if (!b) return null;
  return b.listen(event, handler);
}

async function quietly<T>(fn: () => Promise<T>, fallback: T): Promise<T> {
  try {
    return await fn();
  } catch {
    return fallback;
  }
}

export const notifier = {
  async send(title: string, message: string): Promise<void> {
    const b = bridge();
    if (!b) return;
    await quietly(() => b.invoke('notify', { title, message }), null);
  },
};

export const autoLaunch = {
  async set(enabled: boolean): Promise<boolean> {
    const b = bridge();
    if (!b) return enabled;
    return quietly(async () => {
      const r = await b.invoke('set_auto_launch', { enabled });
      return typeof r === 'boolean' ? r : enabled;
    }, enabled);
  },
};

export const inputSink = {
  send(event: unknown): void {
    const b = bridge();
    if (!b) return;
    try {
      b.invoke('inject_input', { data: event }).catch(() => {});
    } catch {
      /* ignored: input is best effort */
    }
  },
  /** Releases every key and button the viewer left pressed on this desktop. */
  release(): void {
    const b = bridge();
    if (!b) return;
    try {
      b.invoke('release_input').catch(() => {});
    } catch {
      /* ignored */
    }
  },
};

export const monitorControl = {
  async list(): Promise<MonitorInfo[]> {
    const b = bridge();
    if (!b) return [];
    return quietly(async () => {
      const r = await b.invoke('get_monitors');
      return Array.isArray(r) ? (r as MonitorInfo[]) : [];
    }, []);
  },
  async switch(index: number): Promise<void> {
    const b = bridge();
    if (!b) return;
    await quietly(() => b.invoke('switch_monitor', { target: index }), null);
  },
};

export const clipboardBridge = {
  async getText(): Promise<string> {
    const b = bridge();
    return quietly(async () => {
      const r = b ? await b.invoke('platform.clipboard.read_text') : await navigator.clipboard.readText();
      return typeof r === 'string' ? r : '';
    }, '');
  },
  async setText(text: string): Promise<void> {
    const b = bridge();
    await quietly(
      () => (b ? b.invoke('platform.clipboard.write_text', { text }) : navigator.clipboard.writeText(text)),
      null,
    );
  },
  /**
   * The first file on the system clipboard with its content; none when a file named `skip` is
   * there (the caller has it). Failures answer none, or throw with `throwErrors` (an explicit send).
   */
  async getFiles(opts: { skip?: string; throwErrors?: boolean } = {}): Promise<ClipboardFile | null> {
    const b = bridge();
    if (!b) return null;
    const read = async () => {
      const r = (await (opts.skip
        ? b.invoke('clipboard_get_files', { skip: opts.skip })
        : b.invoke('clipboard_get_files'))) as Partial<ClipboardFile> | null;
      if (!r || typeof r !== 'object' || typeof r.name !== 'string' || !r.name) return null;
      return { name: r.name, data: typeof r.data === 'string' ? r.data : '', size: Number(r.size) || 0 };
    };
    if (!opts.throwErrors) return quietly(read, null);
    try {
      return await read();
    } catch (e) {
      throw new Error(e instanceof Error ? e.message : String(e));
    }
  },
  /**
   * Keeps a received file in the download folder and puts it on the clipboard; answers the name it
   * was kept under. Throws with the reason when it was not kept.
   */
  async receiveFile(
    fileName: string,
    data: string,
    check: { size: number; sha256: string },
  ): Promise<{ name: string }> {
    const b = bridge();
    if (!b) throw new Error('파일을 저장할 수 없습니다');
    let r: unknown;
    try {
      r = await b.invoke('clipboard_receive_file', { fileName, data, size: check.size, sha256: check.sha256 });
    } catch (e) {
      throw new Error(e instanceof Error ? e.message : String(e));
    }
    const name =
      r && typeof r === 'object' && typeof (r as { name?: unknown }).name === 'string'
        ? (r as { name: string }).name
        : fileName;
    return { name };
  },
};

/** Opens an address outside the app: the shell's opener (http/https/mailto/tel), else a new tab. */
export async function openExternal(url: string): Promise<void> {
  const b = bridge();
  if (b) {
    await quietly(() => b.invoke('platform.opener.open_url', { url }), null);
    return;
  }
  try {
    window.open(url, '_blank', 'noopener,noreferrer');
  } catch {
    /* ignored */
  }
}
