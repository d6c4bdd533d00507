import { render } from 'preact';
import './styles.css';

// The self-hosted Korean font (split by Unicode range, fetched per range on use) for systems
// without one; its rules load beside the first render instead of inside the initial stylesheet.
void import('./fonts');
import { loadEndpoint } from './app/services';
import { App } from './app/App';
import { initAppStore } from './stores/appStore';

// Identity and settings are loaded (or created) before anything renders.
async function boot() {
  await initAppStore(loadEndpoint);
  render(<App />, document.getElementById('app')!);
}

void boot();
