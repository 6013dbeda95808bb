import { test as base, expect, type Page } from '@playwright/test';
import { backendBinary, serveDist, startBackend, type Running } from './servers';

interface WorkerFixtures {
  site: Running;
  backend: Running;
}

interface TestFixtures {
  /** A page whose persisted server store points at the test backend (on first load only). */
  app: Page;
}

export const test = base.extend<TestFixtures, WorkerFixtures>({
  site: [
    async ({}, use) => {
      const site = await serveDist();
      await use(site);
      await site.stop();
    },
    { scope: 'worker' },
  ],
  backend: [
    async ({}, use) => {
      const bin = backendBinary();
      if (!bin) throw new Error('quillmar-server is not built ($QUILLMAR_BIN_DIR/quillmar-server)');
      const backend = await startBackend(bin);
      await use(backend);
      await backend.stop();
    },
    { scope: 'worker' },
  ],
  app: async ({ page, site, backend }, use) => {
    await page.addInitScript(
      ({ serverUrl }) => {
        if (!localStorage.getItem('quillmar-server')) {
          localStorage.setItem(
            'quillmar-server',
            JSON.stringify({
              state: { serverUrl, isConnected: false, mode: 'local', keepServerRunningOnClose: false, customModelsDir: null },
              version: 0,
            }),
          );
        }
        if (!localStorage.getItem('quillmar:lang')) localStorage.setItem('quillmar:lang', 'en');
      },
      { serverUrl: backend.url },
    );
    await page.goto(site.url + '/');
    await use(page);
  },
});

export { expect };

/** Every test here needs the real backend; until it is built they are skipped, not failed. */
export function requireBackend() {
  test.skip(!backendBinary(), 'quillmar-server is not built ($QUILLMAR_BIN_DIR/quillmar-server)');
}

export function storedEnvelope(page: Page, key: string) {
  return page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), key);
}

/** A mono 16-bit PCM WAV of a sine tone, `seconds` long. */
export function toneWav(seconds: number, { hz = 440, rate = 16000, amplitude = 8000 } = {}): Buffer {
  const frames = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + frames * 2);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + frames * 2, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) out.writeInt16LE(Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * amplitude), 44 + i * 2);
  return out;
}
