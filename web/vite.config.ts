/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';

export default defineConfig(({ mode }) => ({
  plugins: [react()],
  // A release build prints no debug lines: the calls are dropped (console.warn and console.error stay).
  esbuild: mode === 'production' ? { pure: ['console.log', 'console.debug', 'console.info'] } : {},
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell serves every file from memory; one logo PNG must not be inlined as a data URL.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}', 'tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Time limits only catch hangs; a busy machine must not fail a test.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    // One more try on CI, as in the Playwright suite: a loaded machine can make a single run miss a waitFor's time.
    retry: process.env.CI ? 1 : 0,
  },
}));
