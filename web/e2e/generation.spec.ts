import { readFileSync } from 'node:fs';
import type { APIRequestContext, Page } from '@playwright/test';
import { expect, requireBackend, test } from './fixtures';

requireBackend();

async function makeProfile(request: APIRequestContext, base: string, name: string): Promise<string> {
  const res = await request.post(`${base}/profiles`, { data: { name, language: 'en' } });
  expect(res.ok()).toBe(true);
  return (await res.json()).id;
}

const player = (page: Page) => page.getByTestId('audio-player');
const timeText = (page: Page) => page.getByTestId('player-time');
const seconds = (text: string) => {
  const [m, s] = text.split(':').map(Number);
  return m * 60 + s;
};
const elapsed = async (page: Page) => seconds(((await timeText(page).textContent()) ?? '0:00 / 0:00').split('/')[0].trim());

test('speech for a voice: generate, play, pause, seek, loop, and every history action', async ({ app, backend, request }) => {
  test.setTimeout(180_000);
  await makeProfile(request, backend.url, 'Announcer');
  await app.reload();

  // Generate through the box; the completion plays it in the bar.
  const box = app.getByTestId('generate-box');
  const field = box.getByRole('textbox');
  await field.click();
  await field.fill('The quick brown fox jumps over the lazy dog. It was a bright cold day in April, and the clocks were striking thirteen.');
  await box.getByRole('button', { name: 'Generate speech' }).click();

  const row = app.getByTestId('history-row').first();
  await expect(row).toHaveAttribute('data-status', 'completed', { timeout: 60_000 });
  await expect(player(app)).toBeVisible();
  const play = player(app).getByRole('button', { name: /^(Play|Pause)$/ });
  await expect(play).toBeEnabled({ timeout: 20_000 });
  await expect(timeText(app)).not.toHaveText(/\/ 0:00$/);
  // The waveform is drawn in the bar.
  await expect
    .poll(() => app.getByTestId('waveform').evaluate((el) => el.querySelector('div')?.shadowRoot?.querySelector('canvas') !== null))
    .toBe(true);

  // Autoplay ran after the submit click; pause it, then play again from where it was.
  await expect(player(app).getByRole('button', { name: 'Pause', exact: true })).toBeVisible();
  await expect.poll(() => elapsed(app)).toBeGreaterThan(0);
  await player(app).getByRole('button', { name: 'Pause', exact: true }).click();
  await expect(player(app).getByRole('button', { name: 'Play', exact: true })).toBeVisible();
  const pausedAt = await elapsed(app);
  await app.waitForTimeout(600);
  expect(await elapsed(app)).toBe(pausedAt);

  // Seek by clicking the waveform near its end.
  const wave = await app.getByTestId('waveform').boundingBox();
  await app.mouse.click(wave!.x + wave!.width * 0.8, wave!.y + wave!.height / 2);
  const total = seconds(((await timeText(app).textContent()) ?? '').split('/')[1].trim());
  await expect.poll(() => elapsed(app)).toBeGreaterThanOrEqual(Math.floor(total * 0.6));

  // Loop: played past its end, it starts again from the beginning and keeps playing.
  await player(app).getByRole('button', { name: 'Loop', exact: true }).click();
  await expect(player(app).getByRole('button', { name: 'Stop looping', exact: true })).toBeVisible();
  await player(app).getByRole('button', { name: 'Play', exact: true }).click();
  await expect.poll(() => elapsed(app), { timeout: 30_000 }).toBeLessThan(2);
  await expect(player(app).getByRole('button', { name: 'Pause', exact: true })).toBeVisible();

  // Space on the page toggles playback; Space typed in the box is a blank.
  await app.locator('h1').click();
  await app.keyboard.press('Space');
  await expect(player(app).getByRole('button', { name: 'Play', exact: true })).toBeVisible();
  await field.click();
  await field.fill('a');
  await app.keyboard.press('Space');
  await expect(field).toHaveValue('a ');
  await expect(player(app).getByRole('button', { name: 'Play', exact: true })).toBeVisible();
  await field.fill('');

  // Favourite.
  await row.getByRole('button', { name: 'Favorite' }).click();
  await expect(row.getByRole('button', { name: 'Unfavorite' })).toBeVisible();

  // Apply effects: the new take becomes the default one, and the versions list shows it active.
  await row.getByRole('button', { name: 'Actions' }).click();
  await app.getByRole('menuitem', { name: 'Apply Effects' }).click();
  const dialog = app.getByRole('dialog');
  // The chain is built in the editor: one step added from the backend's catalogue.
  await expect(dialog.getByRole('button', { name: 'Apply' })).toBeDisabled();
  await dialog.getByRole('combobox', { name: 'Add effect…' }).click();
  await app.getByRole('option', { name: 'Gain' }).click();
  await expect(dialog.getByTestId('effect-step')).toHaveCount(1);
  await dialog.getByRole('button', { name: 'Apply' }).click();
  await expect(app.getByText('A new version has been created.', { exact: true })).toBeVisible();
  await row.getByRole('button', { name: 'Toggle versions' }).click();
  const lines = row.getByTestId('version-line');
  await expect(lines).toHaveCount(2);
  await expect(lines.nth(1)).toContainText('active');
  // Choosing the clean take plays it and makes it the default again.
  await lines.nth(0).click();
  await expect(lines.nth(0)).toContainText('active');

  // Regenerate: the same row runs again and completes.
  await row.getByRole('button', { name: 'Actions' }).click();
  const regen = app.waitForResponse((r) => r.url().endsWith('/regenerate'));
  await app.getByRole('menuitem', { name: 'Regenerate' }).click();
  expect((await regen).ok()).toBe(true);
  await expect(row).toHaveAttribute('data-status', 'completed', { timeout: 60_000 });

  // Export the package, then import it back as a second generation.
  await row.getByRole('button', { name: 'Actions' }).click();
  const download = app.waitForEvent('download');
  await app.getByRole('menuitem', { name: 'Export Package' }).click();
  const file = await download;
  expect(file.suggestedFilename()).toBe('generation-the-quick-brown-fox-jumps-over.quillmar.zip');
  const bytes = readFileSync((await file.path())!);
  // The worker's backend may hold generations of files that ran before this one.
  const rows = await app.getByTestId('history-row').count();
  await app.getByTestId('import-generation-input').setInputFiles({
    name: file.suggestedFilename(),
    mimeType: 'application/zip',
    buffer: bytes,
  });
  await app.getByRole('alertdialog').getByRole('button', { name: 'Import' }).click();
  await expect(app.getByText('Generation imported', { exact: true })).toBeVisible();
  await expect(app.getByTestId('history-row')).toHaveCount(rows + 1);
});

test('a cancelled generation can be retried from the list, and cleared', async ({ app, backend, request }) => {
  test.setTimeout(120_000);
  const profile = await makeProfile(request, backend.url, 'Retry voice');
  const created = await request.post(`${backend.url}/generate`, {
    data: { profile_id: profile, text: 'Cancelled before it could speak. '.repeat(40), language: 'en', engine: 'qwen' },
  });
  const { id } = await created.json();
  await request.post(`${backend.url}/generate/${id}/cancel`);
  await app.reload();

  const row = app.locator(`[data-testid="history-row"][data-id="${id}"]`);
  await expect(row).toHaveAttribute('data-status', 'failed', { timeout: 30_000 });
  await expect(app.getByText('1 failed generation', { exact: true })).toBeVisible();
  await row.getByRole('button', { name: 'Retry generation' }).click();
  await expect(row).toHaveAttribute('data-status', 'completed', { timeout: 60_000 });
  await expect(app.getByText(/failed generation/)).toHaveCount(0);
});

test('eight pending generations leave room for the screens: the voices list still loads at once', async ({ app, backend, request }) => {
  test.setTimeout(120_000);
  const profile = await makeProfile(request, backend.url, 'Busy voice');
  const ids: string[] = [];
  for (let i = 0; i < 8; i++) {
    const res = await request.post(`${backend.url}/generate`, {
      data: { profile_id: profile, text: `Take ${i}. ${'A long line that keeps the engine busy. '.repeat(300)}`, language: 'en', engine: 'qwen' },
    });
    ids.push((await res.json()).id);
  }
  const statusStreams = new Set<string>();
  app.on('request', (r) => {
    if (r.url().endsWith('/status')) statusStreams.add(r.url());
  });
  // The window takes the running generations up from the server's task list when it opens.
  await app.reload();
  // Two of the page's three event streams: the third follows the backend's changes.
  await expect.poll(() => statusStreams.size).toBeGreaterThanOrEqual(2);

  // A request of the page while the streams are open: it must not wait for a free connection.
  const took = await app.evaluate(async (base) => {
    const t0 = performance.now();
    const res = await fetch(`${base}/profiles`);
    await res.json();
    return performance.now() - t0;
  }, backend.url);
  console.log(`profile list with 8 pending generations: ${Math.round(took)} ms (status streams opened: ${statusStreams.size})`);
  expect(took).toBeLessThan(1000);
  await app.getByRole('link', { name: 'Voices' }).click();
  await expect(app.getByTestId('voice-row').filter({ hasText: 'Busy voice' })).toBeVisible({ timeout: 1000 });

  for (const id of ids) await request.post(`${backend.url}/generate/${id}/cancel`);
});
