// Runtime detection: "shell" when the desktop shell injected its page bridge, "web" in a browser.

export interface VeltrunBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __VELTRUN__?: VeltrunBridge;
  }
}

export type RuntimeKind = 'shell' | 'web';

export function detectRuntime(win: Window = window): RuntimeKind {
  const b = win.__VELTRUN__;
  return b && typeof b.invoke === 'function' && typeof b.listen === 'function' ? 'shell' : 'web';
}

/** The page supports the low-latency path: encoder, decoder and track processor all present. */
export function detectWebCodecs(win: Window = window): boolean {
  const w = win as unknown as Record<string, unknown>;
  return (
    typeof w.VideoEncoder === 'function' &&
    typeof w.VideoDecoder === 'function' &&
    typeof w.MediaStreamTrackProcessor === 'function'
  );
}

let decided: { kind: RuntimeKind; webCodecs: boolean } | null = null;

function decide() {
  if (!decided) {
    decided = { kind: detectRuntime(), webCodecs: detectWebCodecs() };
    console.info('[platform] runtime detected:', decided.kind);
    console.info('[platform] WebCodecs supported:', decided.webCodecs);
  }
  return decided;
}

/** The runtime kind, decided once per page load. */
export function runtimeKind(): RuntimeKind {
  return decide().kind;
}

export function isShell(): boolean {
  return runtimeKind() === 'shell';
}

export function supportsWebCodecs(): boolean {
  return decide().webCodecs;
}

/** The shell's bridge, or undefined in the web runtime. */
export function bridge(): VeltrunBridge | undefined {
  return isShell() ? window.__VELTRUN__ : undefined;
}

/** Test hook: forget the decision so the next call decides again. */
export function resetRuntimeForTests(): void {
  decided = null;
}
