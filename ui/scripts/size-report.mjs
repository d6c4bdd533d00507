// Prints the size of what the entry page loads before the first render (scripts, module
// preloads, stylesheets), raw and gzip, from a finished build. Usage: node scripts/size-report.mjs [dist]
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = process.argv[2] || 'dist';
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const refs = [...html.matchAll(/<(?:script[^>]*\ssrc|link[^>]*\shref)="([^"]+\.(?:js|css))"/g)].map((m) => m[1]);
let raw = 0;
let gz = 0;
for (const ref of refs) {
  const buf = readFileSync(join(dist, ref.replace(/^\//, '')));
  const g = gzipSync(buf, { level: 9 }).length;
  raw += buf.length;
  gz += g;
  console.log(`${ref.padEnd(40)} ${String(buf.length).padStart(8)} B  gzip ${String(g).padStart(7)} B`);
}
console.log(`initial JS + CSS: ${raw} B, gzip ${gz} B`);
const lazy = readdirSync(join(dist, 'assets')).filter((f) => /\.(js|css)$/.test(f) && !refs.some((r) => r.endsWith(f)));
console.log(`loaded later: ${lazy.join(', ')}`);
