import { test as base, expect, type Page } from '@playwright/test';
import { backendBinary, serveDist, startBackend, type Running } from './servers';

export { toneWav } from './tone-wav.mjs';

interface WorkerFixtures {
  site: Running;
  backend: Running;
  /** A backend of its own, for a file that reads whole screens: the shared one holds what the worker's other files made. */
  ownBackend: Running;
}

interface TestFixtures {
  /** A page whose persisted server store points at the test backend (on first load only). */
  app: Page;
}

async function runBackend({}, use: (backend: Running) => Promise<void>) {
  const bin = backendBinary();
  if (!bin) throw new Error('quillmar-server is not built ($QUILLMAR_BIN_DIR/quillmar-server)');
  const backend = await startBackend(bin);
  await use(backend);
  await backend.stop();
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
  backend: [runBackend, { scope: 'worker' }],
  ownBackend: [runBackend, { scope: 'worker' }],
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
