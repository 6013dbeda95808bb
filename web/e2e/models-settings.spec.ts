import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test, expect, requireBackend } from './fixtures';
import { backendBinary, startBackend, type Running } from './servers';
import type { Page } from '@playwright/test';

// One backend for the file, slowed so that a download can be watched and cancelled, with the GPU download simulated.
let slow: Running;

test.describe.configure({ mode: 'serial' });

test.beforeAll(async () => {
  const bin = backendBinary();
  if (!bin) return;
  slow = await startBackend(bin, { QUILLMAR_MODEL_COPY_DELAY_MS: '150', QUILLMAR_TEST_SIMULATE_CUDA_DOWNLOAD: '1' });
});
test.afterAll(async () => {
  await slow?.stop();
});

async function open(page: Page, siteUrl: string, path: string) {
  await page.addInitScript((serverUrl) => {
    localStorage.setItem(
      'quillmar-server',
      JSON.stringify({
        state: { serverUrl, isConnected: false, mode: 'local', keepServerRunningOnClose: false, customModelsDir: null },
        version: 0,
      }),
    );
    localStorage.setItem('quillmar:lang', 'en');
  }, slow.url);
  await page.goto(siteUrl + path);
}

const modelsDir = () => join(slow.dataDir as string, 'models');
const leftovers = (name: string) => (existsSync(modelsDir()) ? readdirSync(modelsDir()).filter((f) => f.includes(name)) : []);
const api = async (path: string, init?: RequestInit) => (await fetch(slow.url + path, init)).json();

test('models: a download runs to completion in its toast, another is cancelled without leftovers, one is deleted', async ({
  page,
  site,
}) => {
  requireBackend();
  test.setTimeout(120_000);
  await open(page, site.url, '/models');
  await page.getByTestId('model-row-whisper-base').click();
  await page.getByRole('dialog').getByRole('button', { name: 'Download' }).click();
  const toast = page.getByRole('region', { name: /Notifications/ });
  await expect(toast).toContainText(/Whisper Base.*MB \/ .*MB \(\d+\.\d%\)/);
  await expect(page.getByRole('dialog').getByRole('button', { name: 'Cancel' })).toBeVisible();
  await expect(toast).toContainText('Download complete', { timeout: 60_000 });
  await expect(page.getByRole('dialog').getByRole('button', { name: 'Delete Model' })).toBeVisible();
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
  await expect(page.getByTestId('model-row-whisper-base')).toContainText('MB');
  expect(existsSync(join(modelsDir(), 'whisper-base'))).toBe(true);

  await page.getByTestId('model-row-whisper-small').click();
  await page.getByRole('dialog').getByRole('button', { name: 'Download' }).click();
  await expect(page.getByRole('dialog')).toContainText(/MB \/ /);
  // The row goes back at once; the files are promised gone once the server has answered the cancel.
  const cancelled = page.waitForResponse((r) => r.url().endsWith('/models/download/cancel'));
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  await expect(page.getByRole('dialog').getByRole('button', { name: 'Download' })).toBeVisible();
  expect((await cancelled).ok()).toBe(true);
  expect(leftovers('whisper-small')).toEqual([]);
  const status = await api('/models/status');
  expect(status.models.find((m: { model_name: string }) => m.model_name === 'whisper-small')).toMatchObject({
    downloaded: false,
    downloading: false,
  });
  await expect(page.getByTestId('problems-panel')).toHaveCount(0);
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();

  await page.getByTestId('model-row-whisper-base').click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete Model' }).click();
  await expect(page.getByRole('alertdialog')).toContainText('Are you sure you want to delete Whisper Base?');
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await expect(toast).toContainText('Whisper Base has been deleted successfully.');
  await expect(page.getByRole('dialog')).toHaveCount(0);
  expect(leftovers('whisper-base')).toEqual([]);
});

test('generation settings: a change reaches the backend and comes back after a reload', async ({ page, site }) => {
  requireBackend();
  await open(page, site.url, '/settings/generation');
  await expect(page.getByTestId('chunk-limit-value')).toHaveText('800 chars');
  await page.getByLabel('Normalize audio').click();
  const crossfade = page.getByRole('slider').nth(1);
  await crossfade.focus();
  await page.keyboard.press('Home');
  await expect(page.getByTestId('crossfade-value')).toHaveText('Cut');
  await expect.poll(async () => api('/settings/generation')).toMatchObject({ normalize_audio: false, crossfade_ms: 0 });
  await page.reload();
  await expect(page.getByTestId('crossfade-value')).toHaveText('Cut');
  await expect(page.getByLabel('Normalize audio')).toHaveAttribute('aria-checked', 'false');
});

test('generation settings: the next generation from the box uses what was just changed', async ({ page, site }) => {
  requireBackend();
  test.setTimeout(120_000);
  await api('/profiles', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Settings voice', language: 'en' }),
  });
  const sliders = () => page.getByRole('slider');
  const generateFromBox = async (text: string) => {
    // In-page navigation: the box must see the change without a reload of the window.
    await page.locator('aside nav a[data-nav-id="main"]').click();
    const box = page.getByTestId('generate-box');
    await box.getByRole('textbox').click();
    await box.getByRole('textbox').fill(text);
    const sent = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/generate');
    await box.getByRole('button', { name: 'Generate speech' }).click();
    return (await sent).postDataJSON();
  };
  const toSettings = async () => {
    await page.locator('aside nav a[data-nav-id="settings"]').click();
    await page.getByRole('link', { name: 'Generation' }).click();
    await expect(page.getByTestId('chunk-limit-value')).toBeVisible();
  };

  await open(page, site.url, '/settings/generation');
  await sliders().nth(0).focus();
  await page.keyboard.press('Home');
  await sliders().nth(1).focus();
  await page.keyboard.press('End');
  await expect(page.getByTestId('crossfade-value')).toHaveText('200ms');
  await expect.poll(async () => api('/settings/generation')).toMatchObject({ max_chunk_chars: 100, crossfade_ms: 200 });
  const normalize = (await api('/settings/generation')).normalize_audio;

  const first = await generateFromBox('The settings were changed a moment ago.');
  expect(first).toMatchObject({ max_chunk_chars: 100, crossfade_ms: 200, normalize });

  // A second change in the same window reaches the next generation too.
  await toSettings();
  await page.getByLabel('Normalize audio').click();
  await sliders().nth(1).focus();
  await page.keyboard.press('Home');
  await expect(page.getByTestId('crossfade-value')).toHaveText('Cut');
  await expect.poll(async () => api('/settings/generation')).toMatchObject({ crossfade_ms: 0, normalize_audio: !normalize });
  const second = await generateFromBox('And once more, with other settings.');
  expect(second).toMatchObject({ max_chunk_chars: 100, crossfade_ms: 0, normalize: !normalize });
});

test('MCP: a binding is added, bound to a voice, and removed', async ({ page, site }) => {
  requireBackend();
  const profile = await api('/profiles', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Narrator', language: 'en' }),
  });
  await open(page, site.url, '/settings/mcp');
  await expect(page.getByTestId('snippet-http')).toContainText(`"url": "${slow.url}/mcp"`);
  await expect(page.getByText('No bindings yet.')).toBeVisible();

  const form = page.getByRole('form', { name: 'Add a binding' });
  await expect(form.getByRole('button', { name: 'Add binding' })).toBeDisabled();
  await form.getByPlaceholder('client id (e.g. claude-code)').fill('  my agent/1  ');
  await form.getByPlaceholder('label (optional)').fill('  Cursor  ');
  await form.getByRole('button', { name: 'Add binding' }).click();
  const row = page.getByTestId('binding-my agent/1');
  await expect(row).toContainText('Cursor');
  await expect(row).toContainText('never connected');
  await expect(form.getByPlaceholder('client id (e.g. claude-code)')).toHaveValue('');

  await row.getByRole('combobox').click();
  await page.getByRole('option', { name: 'Narrator' }).click();
  await expect
    .poll(async () => (await api('/mcp/bindings')).items)
    .toEqual([expect.objectContaining({ client_id: 'my agent/1', label: 'Cursor', profile_id: profile.id })]);

  await row.getByRole('button', { name: 'Remove binding for my agent/1' }).click();
  await expect(row).toHaveCount(0);
  await expect.poll(async () => (await api('/mcp/bindings')).items).toEqual([]);
});

test('GPU: a (simulated) CUDA download is followed on its stream and ends without an error', async ({ page, site }) => {
  requireBackend();
  await open(page, site.url, '/settings/gpu');
  await expect(page.getByTestId('accelerator-card')).toContainText('CPU Only');
  const stream = page.waitForRequest((r) => r.url() === `${slow.url}/backend/cuda-progress`);
  await page.getByRole('button', { name: 'Download' }).click();
  await stream;
  // The simulation installs nothing, so the section comes back to its download row, with no error shown.
  await expect(page.getByRole('button', { name: 'Download' })).toBeVisible();
  await expect(page.getByTestId('gpu-error')).toHaveCount(0);
  // Outside the shell nothing can restart the backend, so switching is not offered.
  await expect(page.getByText('Switch to CUDA backend')).toHaveCount(0);
});
