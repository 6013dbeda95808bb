import { readFileSync } from 'node:fs';
import type { Page } from '@playwright/test';
import { expect, requireBackend, test, toneWav } from './fixtures';

requireBackend();

const card = (app: Page, name: string) => app.getByTestId('profile-card').filter({ hasText: name });

async function createFromWav(app: Page, name: string) {
  await app.getByRole('button', { name: 'Create Voice' }).first().click();
  const dialog = app.getByTestId('profile-dialog');
  await dialog.getByRole('tab', { name: 'Upload' }).click();
  await dialog.getByTestId('sample-file-input').setInputFiles({ name: 'take.wav', mimeType: 'audio/wav', buffer: toneWav(2) });
  await expect(dialog.getByText('File: take.wav')).toBeVisible();
  await dialog.getByLabel('Reference Text').fill('Hello there, this is my voice.');
  await dialog.getByLabel('Name').fill(name);
  await dialog.getByLabel('Personality').fill('A calm narrator.');
  await dialog.getByRole('button', { name: 'Create Profile' }).click();
  await expect(dialog).toHaveCount(0);
  await expect(card(app, name)).toBeVisible();
}

test('a voice from an uploaded WAV: edit, samples, export and import, delete', async ({ app }) => {
  test.setTimeout(180_000);
  const name = `Uploaded ${Date.now()}`;
  await createFromWav(app, name);
  await expect(card(app, name).getByTestId('personality-mark')).toBeVisible();

  // Edit: clear the personality; it stays cleared after a reload.
  await card(app, name).getByRole('button', { name: 'Edit' }).click();
  let dialog = app.getByTestId('profile-dialog');
  await expect(dialog.getByLabel('Personality')).toHaveValue('A calm narrator.');
  await expect(dialog.getByTestId('sample-card')).toHaveCount(1);
  await dialog.getByLabel('Personality').fill('');
  const update = app.waitForRequest((r) => r.method() === 'PUT' && /\/profiles\/[^/]+$/.test(r.url()));
  await dialog.getByRole('button', { name: 'Save Changes' }).click();
  expect((await update).postDataJSON()).toMatchObject({ personality: null });
  await expect(dialog).toHaveCount(0);
  await app.reload();
  await expect(card(app, name)).toBeVisible();
  await expect(card(app, name).getByTestId('personality-mark')).toHaveCount(0);
  await card(app, name).getByRole('button', { name: 'Edit' }).click();
  dialog = app.getByTestId('profile-dialog');
  await expect(dialog.getByLabel('Personality')).toHaveValue('');

  // Add a second sample, then delete the first one.
  await dialog.getByRole('button', { name: 'Add Sample' }).click();
  const add = app.getByTestId('add-sample-dialog');
  await add.getByTestId('sample-file-input').setInputFiles({ name: 'second.wav', mimeType: 'audio/wav', buffer: toneWav(1) });
  await add.getByLabel('Reference Text').fill('A second sample.');
  await add.getByRole('button', { name: 'Add Sample' }).click();
  await expect(add).toHaveCount(0);
  await expect(dialog.getByTestId('sample-card')).toHaveCount(2);
  await dialog.getByTestId('sample-card').first().hover();
  await dialog.getByTestId('sample-card').first().getByRole('button', { name: 'Delete sample' }).click();
  await app.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await expect(dialog.getByTestId('sample-card')).toHaveCount(1);
  await expect(dialog.getByText('A second sample.')).toBeVisible();
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  // Export, then import the archive back as a new profile.
  const download = app.waitForEvent('download');
  await card(app, name).getByRole('button', { name: 'Export' }).click();
  const file = await download;
  expect(file.suggestedFilename()).toBe(`profile-${name.toLowerCase().replace(/[^a-z0-9]/g, '-')}.quillmar.zip`);
  const archive = readFileSync(await file.path());
  await app.getByTestId('import-profile-input').setInputFiles({ name: file.suggestedFilename(), mimeType: 'application/zip', buffer: archive });
  await app.getByRole('dialog').getByRole('button', { name: 'Import', exact: true }).click();
  await expect(app.getByText('Profile imported', { exact: true })).toBeVisible();
  await expect(card(app, name)).toHaveCount(2);

  // Delete both copies.
  for (let left = 2; left > 0; left--) {
    await card(app, name).first().getByRole('button', { name: 'Delete' }).click();
    await app.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    await expect(card(app, name)).toHaveCount(left - 1);
  }
});

test('a voice from a built-in voice, and a draft that comes back', async ({ app }) => {
  const name = `Builtin ${Date.now()}`;
  await app.getByRole('button', { name: 'Create Voice' }).first().click();
  let dialog = app.getByTestId('profile-dialog');
  await dialog.getByLabel('Name').fill('Unsaved draft');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await app.getByRole('button', { name: 'Create Voice' }).first().click();
  dialog = app.getByTestId('profile-dialog');
  await expect(dialog.getByText('Draft restored')).toBeVisible();
  await expect(dialog.getByLabel('Name')).toHaveValue('Unsaved draft');
  await dialog.getByRole('button', { name: 'Discard' }).click();
  await expect(dialog.getByLabel('Name')).toHaveValue('');

  await dialog.getByRole('radio', { name: 'Built-in voice' }).click();
  const voices = dialog.getByTestId('preset-voices').getByRole('button');
  await expect(voices.first()).toBeVisible();
  await voices.first().click();
  await dialog.getByLabel('Name').fill(name);
  const create = app.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/profiles'));
  await dialog.getByRole('button', { name: 'Create Profile' }).click();
  expect((await create).postDataJSON()).toMatchObject({ voice_type: 'preset', preset_engine: 'kokoro', default_engine: 'kokoro' });
  await expect(card(app, name)).toBeVisible();
  await expect(card(app, name).getByText('Kokoro')).toBeVisible();
  await card(app, name).getByRole('button', { name: 'Delete' }).click();
  await app.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await expect(card(app, name)).toHaveCount(0);
});

// Each heading of the Voices table is shown whole on one line: not cut with an ellipsis, not running out of its
// cell, not broken over two lines; and the table fits its pane, also in the smallest window with the inspector
// open (which then stands under the table).
test('the Voices table shows its headings whole in English and Japanese, with and without the inspector', async ({
  app,
  backend,
  request,
}) => {
  test.setTimeout(120_000);
  const headings = {
    en: ['Name', 'Language', 'Generations', 'Samples', 'Effects', 'Channels'],
    ja: ['名前', '言語', '生成数', 'サンプル', 'エフェクト', 'チャンネル'],
  };
  const windows = [
    { width: 1200, height: 800, mayScroll: { open: false, closed: false } },
    { width: 800, height: 600, mayScroll: { open: false, closed: false } },
  ];
  const voicesUrl = new URL('/voices', app.url()).href;

  const check = async (inspector: 'open' | 'closed') => {
    for (const [lang, texts] of Object.entries(headings)) {
      await app.evaluate((l) => localStorage.setItem('quillmar:lang', l), lang);
      for (const size of windows) {
        await app.setViewportSize(size);
        await app.goto(voicesUrl);
        const where = `${lang} ${size.width}x${size.height}, inspector ${inspector}`;
        await expect(app.locator('thead th').first(), where).toHaveText(texts[0]);
        await expect(app.getByTestId('voice-inspector'), where).toHaveCount(inspector === 'open' ? 1 : 0);
        const measured = await app.locator('thead th').evaluateAll((cells) =>
          cells
            .filter((th) => th.textContent)
            .map((th) => {
              const range = document.createRange();
              range.selectNodeContents(th);
              return { text: th.textContent, overflow: th.scrollWidth - th.clientWidth, lines: range.getClientRects().length };
            }),
        );
        expect(measured, where).toEqual(texts.map((text) => ({ text, overflow: 0, lines: 1 })));
        const table = await app.locator('table').evaluate((t) => ({ width: t.scrollWidth, pane: t.parentElement!.clientWidth }));
        if (!size.mayScroll[inspector]) expect(table.width, `${where}: the table fits its pane`).toBeLessThanOrEqual(table.pane);
      }
    }
  };

  // No voices: nothing is selected, so the inspector stays closed.
  await app.route(/\/profiles$/, (route) =>
    route.request().method() === 'GET' ? route.fulfill({ json: [] }) : route.fallback(),
  );
  await check('closed');
  await app.unroute(/\/profiles$/);

  const { voices } = await (await request.get(`${backend.url}/profiles/presets/kokoro`)).json();
  const created = await request.post(`${backend.url}/profiles`, {
    data: { name: `Columns ${Date.now()}`, language: 'en', voice_type: 'preset', preset_engine: 'kokoro', preset_voice_id: voices[0].voice_id, default_engine: 'kokoro' },
  });
  expect(created.ok()).toBe(true);
  try {
    await check('open');
  } finally {
    await request.delete(`${backend.url}/profiles/${(await created.json()).id}`);
  }
});

// What the voice list already knows is shown at once: the Edit dialog opens on the voice's name with its empty
// sample list, not on the "My Voice" placeholder and "Loading samples…"; and a voice without an avatar is never
// asked for one, on the voice screens or on a story's clips.
test('Edit opens on what the list knows, and no avatar is asked of a voice without one', async ({ app, backend, request }) => {
  const name = `Known ${Date.now()}`;
  const profile = await (await request.post(`${backend.url}/profiles`, { data: { name, language: 'en', description: 'From the list' } })).json();
  const generation = await (
    await request.post(`${backend.url}/generate`, { data: { profile_id: profile.id, text: 'A clip with a face.', language: 'en' } })
  ).json();
  await expect.poll(async () => (await (await request.get(`${backend.url}/history/${generation.id}`)).json()).status, { timeout: 60_000 }).toBe('completed');
  const story = await (await request.post(`${backend.url}/stories`, { data: { name: `Faces ${Date.now()}` } })).json();
  await request.post(`${backend.url}/stories/${story.id}/items`, { data: { generation_id: generation.id } });
  const avatars: string[] = [];
  app.on('request', (r) => {
    if (r.url().includes(`/profiles/${profile.id}/avatar`)) avatars.push(r.url());
  });
  try {
    await app.reload();
    await expect(card(app, name)).toBeVisible();
    // The dialog's first frame, as a person sees it.
    await app.evaluate(() => {
      const w = window as unknown as { firstFrame?: { name: string; loading: boolean } };
      new MutationObserver((_, observer) => {
        const field = document.querySelector<HTMLInputElement>('[data-testid=profile-dialog] #profile-name');
        if (!field || w.firstFrame) return;
        w.firstFrame = { name: field.value, loading: !!document.querySelector('[data-testid=profile-dialog]')?.textContent?.includes('Loading samples') };
        observer.disconnect();
      }).observe(document.body, { childList: true, subtree: true });
    });
    await card(app, name).getByRole('button', { name: 'Edit' }).click();
    await expect(app.getByTestId('profile-dialog').getByLabel('Name')).toHaveValue(name);
    expect(await app.evaluate(() => (window as unknown as { firstFrame?: unknown }).firstFrame)).toEqual({ name, loading: false });
    await app.getByTestId('profile-dialog').getByRole('button', { name: 'Cancel' }).click();

    await app.getByRole('link', { name: 'Voices' }).click();
    await expect(app.getByTestId('voice-row').filter({ hasText: name })).toBeVisible();
    await app.getByRole('link', { name: 'Stories' }).click();
    await app.getByTestId('story-row').filter({ hasText: story.name }).click();
    await expect(app.getByTestId('story-item-card')).toHaveCount(1);
    await expect(app.getByTestId('story-item-card').locator('img')).toHaveCount(0);
    expect(avatars).toEqual([]);
  } finally {
    await request.delete(`${backend.url}/stories/${story.id}`);
    await request.delete(`${backend.url}/profiles/${profile.id}`);
  }
});

// A toast raised while the voice dialog is open keeps off the dialog's fields and buttons, in the smallest window and
// the default one: where the dialog leaves no place beside it, the dialog ends above the toast until it closes.
test('a toast over the voice dialog lies over none of its controls, at 800x600 and 1200x800', async ({ app }) => {
  await app.getByRole('button', { name: 'Create Voice' }).first().click();
  const dialog = app.getByTestId('profile-dialog');
  await expect(dialog.getByLabel('Personality')).toBeVisible();
  for (const [width, height] of [
    [800, 600],
    [1200, 800],
  ]) {
    await app.setViewportSize({ width, height });
    await app.evaluate(() =>
      (window as unknown as { __quillmarAutomation: { showToast: (t: string, d: string) => string } }).__quillmarAutomation.showToast(
        'Recording complete',
        'Your recording is ready. Type its words into Reference Text, or click Transcribe.',
      ),
    );
    const toast = app.getByRole('region').locator('ol > li[data-state="open"]');
    await expect(toast).toBeVisible();
    await expect.poll(() => toast.evaluate((el) => el.getAnimations().filter((a) => a.playState === 'running').length)).toBe(0);
    await app.waitForTimeout(300);
    const t = (await toast.boundingBox())!;
    expect(t.x >= 0 && t.y >= 0 && t.x + t.width <= width && t.y + t.height <= height, `the toast ${JSON.stringify(t)} whole in the window`).toBe(true);
    const covered = await app.evaluate((toastBox) => {
      const out: string[] = [];
      const d = document.querySelector('[data-testid=profile-dialog]')!;
      for (const el of d.querySelectorAll<HTMLElement>('button, input:not([type=hidden]), textarea, [role=combobox], [role=radio], [role=tab]')) {
        if ((el as HTMLButtonElement).disabled) continue;
        const r = el.getBoundingClientRect();
        if (r.width < 2 || r.height < 2) continue;
        // Only what shows in the dialog's scrolling columns counts.
        let top = r.top, bottom = r.bottom;
        for (let a = el.parentElement; a && a !== d.parentElement; a = a.parentElement) {
          const s = getComputedStyle(a);
          if (s.overflowY !== 'visible') {
            const ar = a.getBoundingClientRect();
            top = Math.max(top, ar.top);
            bottom = Math.min(bottom, ar.bottom);
          }
        }
        if (bottom - top < 2) continue;
        const over = r.left < toastBox.x + toastBox.width && toastBox.x < r.right && top < toastBox.y + toastBox.height && toastBox.y < bottom;
        if (over) out.push(`${(el.getAttribute('aria-label') || el.id || el.textContent || el.tagName).trim().slice(0, 30)} (${Math.round(r.left)},${Math.round(top)}..${Math.round(r.right)},${Math.round(bottom)})`);
      }
      return out;
    }, t);
    expect(covered, `${width}x${height}: the toast at ${JSON.stringify(t)}`).toEqual([]);
    // The fields the toast lay over before take their clicks.
    for (const label of ['Personality', 'Name']) await dialog.getByLabel(label).click({ trial: true, timeout: 5000 });
    await app.evaluate(() => (window as unknown as { __quillmarAutomation: { dismissToasts: () => void } }).__quillmarAutomation.dismissToasts());
    await expect(toast).toHaveCount(0);
    // Closed, the toast gives the dialog its room back.
    await expect.poll(() => dialog.evaluate((el) => el.style.maxHeight + el.style.top)).toBe('');
  }
});
