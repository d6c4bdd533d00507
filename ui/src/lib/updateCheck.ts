// Once-a-day check of the release feed for a newer version.
import { APP_VERSION, DOWNLOAD_SITE, RELEASE_API, RELEASE_OWNER, RELEASE_REPO } from '../config';
import { KEYS, readInt, writeKey } from './storage';

export const UPDATE_INTERVAL_MS = 86_400_000;

/** Compares dotted versions on their first three parts; a leading "v" is ignored, unreadable parts count 0. */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) => {
    const p = v.replace(/^v/, '').split('.');
    return [0, 1, 2].map((i) => {
      const n = Number.parseInt(p[i] ?? '', 10);
      return Number.isNaN(n) ? 0 : n;
    });
  };
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < 3; i++) if (pa[i] !== pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

interface Release {
  tag_name?: unknown;
  draft?: unknown;
  prerelease?: unknown;
}

/** The tag of the first published, non-pre-release entry with a tag, in feed order. */
export function latestStableTag(releases: unknown): string | null {
  if (!Array.isArray(releases)) return null;
  for (const r of releases as Release[]) {
    if (r && r.draft === false && r.prerelease === false && typeof r.tag_name === 'string' && r.tag_name) {
      return r.tag_name;
    }
  }
  return null;
}

export function releasesUrl(): string {
  return `${RELEASE_API}/repos/${RELEASE_OWNER}/${RELEASE_REPO}/releases?per_page=5`;
}

export interface UpdateNotice {
  tag: string;
  current: string;
}

/**
 * Runs the check: at most once a day (a failed check counts), not before "vtr.skipUpdateUntil".
 * Resolves with the newer release, or null; never rejects.
 */
export async function checkForUpdate(now: number, fetchImpl: typeof fetch = fetch): Promise<UpdateNotice | null> {
  if (now - readInt(KEYS.lastUpdateCheck, 0) < UPDATE_INTERVAL_MS) return null;
  writeKey(KEYS.lastUpdateCheck, String(now));
  if (now < readInt(KEYS.skipUpdateUntil, 0)) return null;
  try {
    const res = await fetchImpl(releasesUrl(), { cache: 'no-store' });
    if (!res.ok) return null;
    const body = await res.json();
    if (!Array.isArray(body) || body.length === 0) return null;
    const tag = latestStableTag(body);
    if (!tag || compareVersions(tag, APP_VERSION) <= 0) return null;
    console.info('[update] new version available:', tag, APP_VERSION);
    return { tag, current: APP_VERSION };
  } catch {
    return null;
  }
}

export function updateToastText(n: UpdateNotice): { title: string; message: string } {
  return { title: `새 버전 ${n.tag} 사용 가능`, message: `현재 ${n.current} → ${DOWNLOAD_SITE} 에서 받으세요` };
}
