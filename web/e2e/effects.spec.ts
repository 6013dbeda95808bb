import type { APIRequestContext } from '@playwright/test';
import { expect, requireBackend, test } from './fixtures';

requireBackend();

/** A finished generation of a fresh voice, made through the API. */
async function finishedGeneration(request: APIRequestContext, base: string): Promise<string> {
  const profile = await request.post(`${base}/profiles`, { data: { name: 'Narrator', language: 'en' } });
  expect(profile.ok()).toBe(true);
  const gen = await request.post(`${base}/generate`, {
    data: { profile_id: (await profile.json()).id, text: 'The harbour lights came on one by one as the ferry turned for home.' },
  });
  expect(gen.ok()).toBe(true);
  const id: string = (await gen.json()).id;
  await expect
    .poll(async () => (await (await request.get(`${base}/history?limit=1`)).json()).items[0]?.status, { timeout: 60_000 })
    .toBe('completed');
  return id;
}

const customPresets = async (request: APIRequestContext, base: string) =>
  ((await (await request.get(`${base}/effects/presets`)).json()) as { name: string; is_builtin: boolean; effects_chain: unknown[] }[]).filter(
    (p) => !p.is_builtin,
  );

test('a custom preset from a built-in one: save as copy, edit, preview on a generation, delete', async ({ app, backend, request }) => {
  test.setTimeout(150_000);
  const generationId = await finishedGeneration(request, backend.url);
  const radio = (await (await request.get(`${backend.url}/effects/presets`)).json()).find((p: { name: string }) => p.name === 'Radio');

  await app.getByRole('link', { name: 'Effects', exact: true }).first().click();
  await expect(app.getByText('Select a preset or create a new one')).toBeVisible();
  const list = app.getByTestId('effect-preset-list');
  await expect(list.getByText('Built-in', { exact: true })).toBeVisible();
  await expect(list.getByText('Custom', { exact: true })).toHaveCount(0);

  // The built-in is read-only: its chain is edited here and saved as a copy.
  await list.getByTestId('effect-preset-card').filter({ hasText: 'Radio' }).click();
  const detail = app.getByTestId('effects-detail');
  await expect(detail.getByRole('heading', { name: 'Radio' })).toBeVisible();
  await expect(detail.getByLabel('Name', { exact: true })).toHaveCount(0);
  await expect(detail.getByTestId('effect-step')).toHaveCount(radio.effects_chain.length);
  await detail.getByRole('combobox', { name: 'Add effect…' }).click();
  await app.getByRole('option', { name: 'Gain', exact: true }).click();
  await expect(detail.getByTestId('effect-step')).toHaveCount(radio.effects_chain.length + 1);

  await detail.getByRole('button', { name: 'Save as Custom' }).click();
  const dialog = app.getByRole('dialog', { name: 'Save as Custom Preset' });
  await expect(dialog.getByLabel('Name')).toHaveValue('Radio (Copy)');
  await expect(dialog.getByLabel('Name')).toBeFocused();
  await dialog.getByRole('button', { name: 'Save' }).click();
  await expect(dialog).toBeHidden();
  await expect(app.getByText('"Radio (Copy)" has been created.', { exact: true })).toBeVisible();

  // The copy is selected, listed as custom and stored with the edited chain.
  await expect(detail.getByRole('heading', { name: 'Edit Preset' })).toBeVisible();
  await expect(detail.getByLabel('Name', { exact: true })).toHaveValue('Radio (Copy)');
  await expect(list.getByText('Custom', { exact: true })).toBeVisible();
  await expect(list.getByTestId('effect-preset-card').filter({ hasText: 'Radio (Copy)' })).toHaveAttribute('aria-pressed', 'true');
  let custom = await customPresets(request, backend.url);
  expect(custom).toHaveLength(1);
  expect(custom[0].effects_chain).toHaveLength(radio.effects_chain.length + 1);

  // Rename and save.
  await detail.getByLabel('Name', { exact: true }).fill('Tinny radio');
  await detail.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(app.getByText('Preset updated', { exact: true })).toBeVisible();
  await expect(list.getByTestId('effect-preset-card').filter({ hasText: 'Tinny radio' })).toBeVisible();
  expect((await customPresets(request, backend.url)).map((p) => p.name)).toEqual(['Tinny radio']);

  // The newest finished generation is picked by itself; the preview is that audio through the chain.
  const picker = detail.getByTestId('generation-picker');
  await expect(picker).toContainText('Narrator');
  // The object URLs the page makes from here on, newest last.
  await app.evaluate(() => {
    const made: string[] = ((window as unknown as { madeUrls: string[] }).madeUrls = []);
    const create = URL.createObjectURL.bind(URL);
    URL.createObjectURL = (o: Blob | MediaSource) => {
      const url = create(o);
      made.push(url);
      return url;
    };
  });
  const madeCount = () => app.evaluate(() => (window as unknown as { madeUrls: string[] }).madeUrls.length);
  // The preview's own URL is the first one made after the click (the player's waveform may make its own later).
  const urlMadeAfter = async (count: number) => {
    await expect.poll(madeCount).toBeGreaterThan(count);
    return app.evaluate((i) => (window as unknown as { madeUrls: string[] }).madeUrls[i], count);
  };
  const previewAnswer = app.waitForResponse(
    (r) => r.request().method() === 'POST' && r.url().includes(`/effects/preview/${generationId}`),
  );
  let before = await madeCount();
  await detail.getByRole('button', { name: 'Preview', exact: true }).click();
  expect((await previewAnswer).status()).toBe(200);
  const player = app.getByTestId('audio-player');
  await expect(player).toBeVisible();
  const firstBlob = await urlMadeAfter(before);
  const preview = Buffer.from(
    await app.evaluate(async (u) => Array.from(new Uint8Array(await (await fetch(u)).arrayBuffer())), firstBlob),
  );
  const source = await (await request.get(`${backend.url}/audio/${generationId}`)).body();
  expect(preview.subarray(0, 4).toString()).toBe('RIFF');
  expect(preview.length).toBeGreaterThan(1000);
  expect(preview.equals(source)).toBe(false);

  // A second preview replaces the first in the player; the first URL is given back once the player has moved on.
  before = await madeCount();
  await detail.getByRole('button', { name: 'Preview', exact: true }).click();
  const secondBlob = await urlMadeAfter(before);
  const released = (u: string) => app.evaluate((x) => fetch(x).then(() => 'alive', () => 'released'), u);
  await expect.poll(() => released(firstBlob)).toBe('released');
  expect(await released(secondBlob)).toBe('alive');

  // Delete: no confirmation; the placeholder comes back and the server no longer has it.
  await detail.getByRole('button', { name: 'Delete' }).click();
  await expect(app.getByText('Preset deleted', { exact: true })).toBeVisible();
  await expect(app.getByText('Select a preset or create a new one')).toBeVisible();
  await expect(list.getByText('Custom', { exact: true })).toHaveCount(0);
  expect(await customPresets(request, backend.url)).toHaveLength(0);
});

test('a new preset needs a name and a chain', async ({ app, backend, request }) => {
  await app.getByRole('link', { name: 'Effects', exact: true }).first().click();
  await app.getByRole('button', { name: 'New Preset' }).click();
  const detail = app.getByTestId('effects-detail');
  await expect(app.getByText('Unsaved Preset')).toBeVisible();
  const save = detail.getByRole('button', { name: 'Save Preset' });
  await expect(save).toBeDisabled();
  await detail.getByRole('combobox', { name: 'Add effect…' }).click();
  await app.getByRole('option', { name: 'Reverb', exact: true }).click();
  await save.click();
  await expect(app.getByText('Name required', { exact: true })).toBeVisible();
  expect(await customPresets(request, backend.url)).toHaveLength(0);
  await detail.getByLabel('Name', { exact: true }).fill('Hall');
  await save.click();
  await expect(app.getByText('"Hall" has been created.', { exact: true })).toBeVisible();
  await expect(app.getByText('Unsaved Preset')).toHaveCount(0);
  expect((await customPresets(request, backend.url)).map((p) => p.name)).toEqual(['Hall']);
  await detail.getByRole('button', { name: 'Delete' }).click();
  await expect(app.getByText('Preset deleted', { exact: true })).toBeVisible();
});
