// What the viewer of one session may do: the host's user chooses it (the request dialog, or the
// unattended setting) and may withdraw a right while the session runs. The host enforces it on
// its own side, whatever the viewer's page does; the viewer is told, so its screen offers only
// what it was given. One typed value, its Korean labels, its checks, and the one call that hands
// a change to a native host session.
import { invoke } from '../lib/platform';

export interface SessionRights {
  /** The picture: every session has it (a session without it is no session). */
  view: boolean;
  /** Pointer and keyboard input reach the host. */
  control: boolean;
  /** Clipboard text both ways. */
  clipboard: boolean;
  /** Files from the viewer. */
  files: boolean;
}

export type Right = keyof SessionRights;
/** The rights a host's user may grant or withdraw (the picture always goes with a session). */
export type GrantableRight = Exclude<Right, 'view'>;
export const GRANTABLE_RIGHTS: readonly GrantableRight[] = ['control', 'clipboard', 'files'];

export const RIGHT_LABELS: Record<Right, string> = {
  view: '화면 보기',
  control: '원격 제어',
  clipboard: '클립보드',
  files: '파일 전송',
};
/** Shown on the viewer, and chosen in the host's dialog and settings, when control is not granted. */
export const VIEW_ONLY_LABEL = '보기 전용';
export const RIGHTS_TITLE = '상대방에게 허용할 권한';
export const WITHDRAW_TITLE = '권한 회수';
/** Why a viewer's control, clipboard or file button does nothing. */
export const NOT_GRANTED_TEXT = '호스트가 허용하지 않았습니다';
/** A file the session may not send: the sender's error, and the host's answer to one that came anyway. */
export const FILES_NOT_GRANTED = '호스트가 파일 전송을 허용하지 않았습니다';

export const FULL_RIGHTS: SessionRights = { view: true, control: true, clipboard: true, files: true };
export const VIEW_ONLY: SessionRights = { view: true, control: false, clipboard: false, files: false };
/** What the request dialog offers before its user changes anything. */
export const DIALOG_DEFAULT_RIGHTS = FULL_RIGHTS;
/** The unattended setting's choice until its user makes one. */
export const UNATTENDED_DEFAULT_RIGHTS = FULL_RIGHTS;

/** The control-channel message a host tells its viewer the rights with (docs/protocol.md). */
export const RIGHTS_MESSAGE = 'session-rights';

/** Rights from a peer or a stored record: all four members booleans, the picture on; else null. */
export function readRights(v: unknown): SessionRights | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  if (![...GRANTABLE_RIGHTS, 'view'].every((k) => typeof r[k] === 'boolean') || r.view !== true) return null;
  return { view: true, control: r.control === true, clipboard: r.clipboard === true, files: r.files === true };
}

export function withRight(rights: SessionRights, right: GrantableRight, on: boolean): SessionRights {
  return { ...rights, [right]: on };
}

/** The rights in `next` that `prev` had and `next` no longer has. */
export function withdrawnRights(prev: SessionRights, next: SessionRights): GrantableRight[] {
  return GRANTABLE_RIGHTS.filter((r) => prev[r] && !next[r]);
}

/** Short Korean text of what a session may do, e.g. "원격 제어 · 클립보드" or "보기 전용". */
export function describeRights(rights: SessionRights): string {
  const granted = GRANTABLE_RIGHTS.filter((r) => rights[r]).map((r) => RIGHT_LABELS[r]);
  if (!rights.control) granted.unshift(VIEW_ONLY_LABEL);
  return granted.join(' · ');
}

/**
 * The host's side of the rights: whether a message of the viewer that needs `right` is taken,
 * and how many of each kind were dropped in this session (each kind logged at its first drop).
 */
export class RightsGate {
  private readonly counts: Record<GrantableRight, number> = { control: 0, clipboard: 0, files: 0 };

  constructor(private readonly current: () => SessionRights) {}

  /** True when the session has `right`; else the message is counted as dropped. */
  allows(right: GrantableRight): boolean {
    if (this.current()[right]) return true;
    if (this.counts[right]++ === 0) console.warn(`[RTC] viewer message without the ${right} right dropped`);
    return false;
  }

  get dropped(): Readonly<Record<GrantableRight, number>> {
    return { ...this.counts };
  }

  /** A new session counts afresh. */
  reset(): void {
    for (const r of GRANTABLE_RIGHTS) this.counts[r] = 0;
  }
}

function unknownCommand(e: unknown, command: string): boolean {
  const text = e instanceof Error ? e.message : String(e);
  return text.includes(command) && text.includes('not found');
}

/**
 * Hands the rights of the native host session with `peer` to the app, which enforces them on its
 * side (input dropped, transfer messages dropped). An app that does not know the command yet
 * enforces none of it there; the page still drops what reaches it.
 */
export async function applyNativeRights(peer: string, rights: SessionRights): Promise<void> {
  const command = 'set_host_session_rights';
  try {
    await invoke(command, { peerId: peer, rights });
  } catch (e) {
    if (!unknownCommand(e, command)) console.warn(`[RTC] ${command} failed:`, e);
  }
}
