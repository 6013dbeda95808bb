import { expect, requireBackend, test } from './fixtures';

requireBackend();

test('a failed profile import shows the server error and keeps the dialog open', async ({ app }) => {
  await app.getByTestId('import-profile-input').setInputFiles({
    name: 'broken.quillmar.zip',
    mimeType: 'application/zip',
    buffer: Buffer.from('this is not a zip archive'),
  });
  const dialog = app.getByRole('dialog');
  await expect(dialog.getByText('Import the profile from "broken.quillmar.zip"')).toBeVisible();
  const answer = app.waitForResponse((r) => r.url().endsWith('/profiles/import'));
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  const response = await answer;
  expect(response.status()).toBeGreaterThanOrEqual(400);
  const body = await response.json();
  await expect(app.getByText('Failed to import profile', { exact: true })).toBeVisible();
  if (typeof body.detail === 'string') await expect(app.getByText(body.detail, { exact: true })).toBeVisible();
  await expect(dialog).toBeVisible();
});

test('a file that is not a profile archive is refused before any request', async ({ app }) => {
  let requests = 0;
  app.on('request', (r) => {
    if (r.url().includes('/profiles/import')) requests++;
  });
  await app.getByTestId('import-profile-input').setInputFiles({
    name: 'voice.zip',
    mimeType: 'application/zip',
    buffer: Buffer.from('PK'),
  });
  await expect(app.getByText('Invalid file type', { exact: true })).toBeVisible();
  await expect(app.getByRole('dialog')).toHaveCount(0);
  expect(requests).toBe(0);
});

test('inside the shell, a port conflict falls back to polling the running server', async ({ page, site, backend }) => {
  // The shell's bridge, answering start_server the way the supervisor does when another process holds the port.
  await page.addInitScript((serverUrl) => {
    localStorage.setItem(
      'quillmar-server',
      JSON.stringify({ state: { serverUrl, keepServerRunningOnClose: false }, version: 0 }),
    );
    localStorage.setItem('quillmar:lang', 'en');
    const calls: string[] = [];
    const listeners: Record<string, ((e: unknown) => void)[]> = {};
    (window as any).__calls = calls;
    (window as any).__fire = (event: string) => (listeners[event] ?? []).forEach((h) => h({ event, payload: null }));
    (window as any).__QUILLMAR_IPC__ = {
      invoke: async (cmd: string) => {
        calls.push(cmd);
        if (cmd === 'start_server')
          throw 'Port 17493 is already in use by another application. Close it or change its port, then restart Quillmar.';
        return null;
      },
      listen: async (event: string, handler: (e: unknown) => void) => {
        (listeners[event] ??= []).push(handler);
        return () => {};
      },
      emit: async (event: string) => {
        calls.push(`emit:${event}`);
      },
    };
  }, backend.url);
  await page.goto(site.url + '/');
  await expect(page.getByTestId('boot-screen')).toBeVisible();
  const health = page.waitForResponse((r) => r.url() === `${backend.url}/health`);
  await expect(page.getByRole('button', { name: 'Import Voice' })).toBeVisible({ timeout: 30_000 });
  expect((await health).status()).toBe(200);
  expect(await page.evaluate(() => (window as any).__quillmarServerStartedByApp)).toBe(false);

  await page.evaluate(() => (window as any).__fire('window-close-requested'));
  await expect
    .poll(() => page.evaluate(() => (window as any).__calls as string[]))
    .toContain('emit:window-close-allowed');
  expect(await page.evaluate(() => (window as any).__calls as string[])).not.toContain('stop_server');
});
