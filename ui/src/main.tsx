import { render } from 'preact';
import './styles.css';

// The self-hosted Korean font (split by Unicode range, fetched per range on use) for systems
// without one; its rules load beside the first render instead of inside the initial stylesheet.
void import('./fonts');
import { deviceIdentity, loadEndpoint } from './app/services';
import { App } from './app/App';
import { appStore, defaultSettings, initAppStore } from './stores/appStore';
import { generateDeviceId, generateDeviceKey, generatePassword } from './lib/random';
import { watchPageVisibility } from './lib/pageVisibility';

watchPageVisibility();

// Identity and settings are loaded (or created) before anything renders.
async function boot() {
  try {
    await initAppStore(loadEndpoint);
  } catch (e) {
    // Never leave the splash up: run with a fresh identity kept in memory.
    console.error('[platform] start-up state failed:', e);
    appStore.setState({
      myId: generateDeviceId(),
      myPassword: generatePassword(),
      deviceKey: generateDeviceKey(),
      settings: defaultSettings(loadEndpoint),
    });
  }
  // The device's signing key exists from its first start, whether or not a server is reachable.
  deviceIdentity().catch((e: unknown) => console.error('[identity] no signing key:', e));
  render(<App />, document.getElementById('app')!);
}

void boot();
