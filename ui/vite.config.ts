/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';
import tailwindcss from '@tailwindcss/vite';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// The self-hosted font package lists a WOFF fallback next to every WOFF2 file; every browser we
// run in reads WOFF2, so the fallback only doubles the embedded assets.
function woff2Only(): Plugin {
  return {
    name: 'veltrun-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!id.includes('@fontsource') || !id.endsWith('.css')) return null;
      return code.replace(/,\s*url\([^)]*\.woff\) format\('woff'\)/g, '');
    },
  };
}

// During `vite` development the page talks to a local signaling server through the dev server,
// so the "same origin" endpoint rule holds there as well.
const devServer = process.env.VELTRUN_DEV_SERVER ?? 'http://127.0.0.1:8080';

export default defineConfig({
  base: '/',
  plugins: [woff2Only(), preact(), tailwindcss()],
  build: {
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // libsodium (the password proof's, loaded on first use) is one chunk of ~530 kB by itself.
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      input: {
        index: resolve(here, 'index.html'),
        overlay: resolve(here, 'overlay.html'),
      },
    },
  },
  server: {
    proxy: {
      // The server accepts sockets only from its own origin (and the app's), so the proxied
      // requests present the server's origin.
      '/ws': {
        target: devServer.replace(/^http/, 'ws'),
        ws: true,
        changeOrigin: true,
        configure: (proxy) => proxy.on('proxyReqWs', (req) => req.setHeader('origin', devServer)),
      },
      '/api': { target: devServer, changeOrigin: true, headers: { origin: devServer } },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
  },
});
