import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The CMake build writes the site into its own build folder.
const out = process.env.VORNELIC_FRONTEND_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // A single-page app: every path the shell does not know answers index.html.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: false }),
    paths: { base: '' },
    output: { bundleStrategy: 'split' },
    // Never poll version.json: the assets cannot change under a running program.
    version: { pollInterval: 0 },
  },
};

export default config;
