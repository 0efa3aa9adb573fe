import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit()],
  build: {
    // The assets are embedded into the program; nothing is served over a network.
    reportCompressedSize: false,
    // The map library is one chunk of about 1.1 MB, loaded with the map view.
    chunkSizeWarningLimit: 1536,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
