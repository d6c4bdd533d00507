/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Signaling WebSocket URL used by the desktop app (and by pages not served by the signaling host). */
  readonly VITE_SIGNALING_URL?: string;
  /** Release feed: base of the code host's API, owner of the repository. */
  readonly VITE_RELEASE_API?: string;
  readonly VITE_RELEASE_OWNER?: string;
  /** The makers' download site and home page. */
  readonly VITE_DOWNLOAD_SITE?: string;
  readonly VITE_HOME_PAGE?: string;
}
