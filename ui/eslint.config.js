// Lint rules for the web UI. TypeScript itself (tsc --noEmit) checks types, unused names and
// undefined globals; these rules catch what the compiler lets through. The files are parsed
// with Babel's TypeScript preset because the type-aware parser needs the compiler's JavaScript
// API, which the native TypeScript compiler does not ship.
import js from '@eslint/js';
import babelParser from '@babel/eslint-parser';
import globals from 'globals';

export default [
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  {
    files: ['**/*.{ts,tsx,js,mjs}'],
    languageOptions: {
      parser: babelParser,
      parserOptions: {
        requireConfigFile: false,
        babelOptions: {
          babelrc: false,
          configFile: false,
          presets: [['@babel/preset-typescript', { isTSX: true, allExtensions: true }]],
          plugins: [],
        },
      },
      globals: { ...globals.browser, ...globals.node },
    },
    rules: {
      // The compiler reports these with type knowledge (and knows type-only names).
      'no-unused-vars': 'off',
      'no-undef': 'off',
      'no-redeclare': 'off',
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      'no-var': 'error',
      'prefer-const': 'error',
    },
  },
  // Classic scripts loaded without a bundler: their top-level names are page globals on purpose.
  { files: ['public/**/*.js'], languageOptions: { sourceType: 'script' }, rules: { 'no-var': 'off' } },
];
