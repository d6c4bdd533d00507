import 'fake-indexeddb/auto';
import { afterEach } from 'vitest';

afterEach(() => {
  localStorage.clear();
});

// Unit tests never reach the network: a test that needs an HTTP answer stubs fetch itself.
globalThis.fetch = (async (input: unknown) => {
  throw new TypeError(`network disabled in unit tests: ${String(input)}`);
}) as typeof fetch;
