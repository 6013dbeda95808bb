import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { expect, requireBackend, test } from './fixtures';

requireBackend();

/** A spoken sentence as WAV (espeak-ng), so the backend has words to transcribe. */
function spoken(sentence: string): Buffer {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-say-'));
  try {
    execFileSync('espeak-ng', ['-w', join(dir, 'say.wav'), sentence]);
    return readFileSync(join(dir, 'say.wav'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const stored = async (request: APIRequestContext, base: string) =>
  ((await (await request.get(`${base}/captures`)).json()) as { items: { id: string; source: string }[] }).items;

test('captures: readiness downloads, import, list and search, detail, refine, delete with confirmation', async ({ app, backend, request }) => {
  test.setTimeout(180_000);
  await app.getByRole('link', { name: 'Captures', exact: true }).first().click();
  const list = app.getByTestId('captures-page');
  await expect(list.getByText('No captures yet.').first()).toBeVisible();

  // With the shortcut on and the models missing, the detail column is the readiness panel; its downloads install both.
  expect((await request.put(`${backend.url}/settings/captures`, { data: { hotkey_enabled: true } })).ok()).toBe(true);
  await app.reload();
  const panel = app.getByTestId('readiness-panel');
  await expect(panel).toBeVisible();
  for (let i = 0; i < 2; i++) {
    const download = panel.getByRole('button', { name: /Download/ }).first();
    await expect(download).toBeEnabled({ timeout: 30_000 });
    await download.click();
    await expect(panel.getByRole('button', { name: /Download/ })).toHaveCount(1 - i, { timeout: 60_000 });
  }
  await expect(panel).toBeHidden({ timeout: 60_000 });

  // Import a file from the header: it is transcribed, listed first and shown.
  await expect(app.getByRole('button', { name: 'Import', exact: true })).toBeVisible();
  await app.getByTestId('capture-import-input').setInputFiles({
    name: 'park.wav',
    mimeType: 'audio/wav',
    buffer: spoken('we are going to the park'),
  });
  const rows = app.getByTestId('captures-list').getByRole('button');
  await expect(rows).toHaveCount(1, { timeout: 30_000 });
  const detail = app.getByTestId('capture-detail');
  await expect(detail).toBeVisible();
  const first = await stored(request, backend.url);
  expect(first).toHaveLength(1);
  expect(first[0].source).toBe('file');

  // A second capture made elsewhere shows after a refresh; the search narrows the list by transcript.
  const form = { file: { name: 'cats.wav', mimeType: 'audio/wav', buffer: spoken('the cat sat on the mat') }, source: 'file' };
  expect((await request.post(`${backend.url}/captures`, { multipart: form })).ok()).toBe(true);
  await app.reload();
  await expect(rows).toHaveCount(2);
  const transcripts = (await (await request.get(`${backend.url}/captures`)).json()).items.map(
    (c: { transcript_raw: string }) => c.transcript_raw,
  ) as string[];
  const word = transcripts[0].split(/\s+/).find((w) => w.length > 2 && !transcripts[1].includes(w));
  expect(word, `a word of "${transcripts[0]}" that "${transcripts[1]}" lacks`).toBeTruthy();
  await app.getByPlaceholder(/Search/).fill(word!.toUpperCase());
  await expect(rows).toHaveCount(1);
  await app.getByPlaceholder(/Search/).fill('');
  await expect(rows).toHaveCount(2);

  // Refine the selected capture with the installed model: the refined text becomes the one shown.
  await rows.first().click();
  await detail.getByRole('button', { name: 'Refine', exact: true }).click();
  await expect(detail.getByRole('button', { name: /Re-refine/ })).toBeVisible({ timeout: 60_000 });

  // Delete asks first; Cancel keeps it, Delete removes it from the server too.
  await detail.getByRole('button', { name: 'Delete' }).click();
  const confirm = app.getByRole('alertdialog', { name: 'Delete capture' });
  await confirm.getByRole('button', { name: 'Cancel' }).click();
  await expect(confirm).toBeHidden();
  expect(await stored(request, backend.url)).toHaveLength(2);
  await detail.getByRole('button', { name: 'Delete' }).click();
  await confirm.getByRole('button', { name: 'Delete' }).click();
  await expect(rows).toHaveCount(1);
  expect(await stored(request, backend.url)).toHaveLength(1);
});
