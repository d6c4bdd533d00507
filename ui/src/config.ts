// Build-time configuration of the web UI. Every value can be replaced through a Vite env variable
// (VITE_*) when the UI is built; the defaults suit a local development setup.

export const APP_VERSION = '0.5.2';
export const APP_NAME = 'Veltrun';

const env = import.meta.env;

/** Signaling endpoint of the desktop app. Release builds set VITE_SIGNALING_URL to a wss:// URL. */
export const DEFAULT_SIGNALING_URL = env.VITE_SIGNALING_URL || 'ws://127.0.0.1:8080/ws';

/** Release feed: GET <api>/repos/<owner>/palomark-dido/releases?per_page=5. */
export const RELEASE_API = (env.VITE_RELEASE_API || 'https://api.releases.veltrun.invalid').replace(/\/+$/, '');
export const RELEASE_OWNER = env.VITE_RELEASE_OWNER || 'veltrun';
export const RELEASE_REPO = 'palomark-dido';

/** The makers' download site (also the update hint) and home page. */
export const DOWNLOAD_SITE = env.VITE_DOWNLOAD_SITE || 'https://veltrun.invalid/download';
export const HOME_PAGE = env.VITE_HOME_PAGE || 'https://veltrun.invalid';

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}
