import { readFileSync } from 'node:fs';
import type { APIRequestContext, Page } from '@playwright/test';
import { expect, requireBackend, test, toneWav } from './fixtures';

requireBackend();

interface Item {
  id: string;
  generation_id: string;
  start_time_ms: number;
  track: number;
  trim_start_ms: number;
  trim_end_ms: number;
  duration: number;
}

/** Length in ms of a PCM WAV, read from its format and data chunks. */
function wavLengthMs(wav: Buffer): number {
  let at = 12;
  let bytesPerFrame = 0;
  let rate = 0;
  while (at + 8 <= wav.length) {
    const id = wav.toString('ascii', at, at + 4);
    const size = wav.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      rate = wav.readUInt32LE(at + 12);
      bytesPerFrame = wav.readUInt16LE(at + 20);
    } else if (id === 'data') {
      return ((size / bytesPerFrame) * 1000) / rate;
    }
    at += 8 + size + (size % 2);
  }
  throw new Error('no data chunk');
}

async function storyItems(request: APIRequestContext, base: string, id: string): Promise<Item[]> {
  const res = await request.get(`${base}/stories/${id}`);
  expect(res.ok()).toBe(true);
  return ((await res.json()).items as Item[]).sort((a, b) => a.start_time_ms - b.start_time_ms || b.track - a.track);
}

const editor = (page: Page) => page.getByTestId('story-track-editor');
const clip = (page: Page, id: string) => editor(page).locator(`[data-testid="clip-block"][data-item-id="${id}"]`);
const zoom = async (page: Page) => Number(await editor(page).getByRole('slider', { name: 'Zoom from left edge' }).getAttribute('aria-valuenow'));
const playheadX = (page: Page) =>
  page.getByTestId('playhead').evaluate((el) => new DOMMatrix(getComputedStyle(el).transform).m41);

test('a story on two tracks: import, move, trim, split, duplicate, play and export', async ({ app, backend, request }) => {
  test.setTimeout(120_000);
  const base = backend.url;
  const profile = await request.post(`${base}/profiles`, { data: { name: 'Storyteller', language: 'en' } });
  expect(profile.ok()).toBe(true);
  await app.getByRole('link', { name: 'Stories' }).click();
  await expect(app.getByText('No stories yet')).toBeVisible();

  // Create.
  await app.getByRole('button', { name: 'New Story' }).click();
  await app.getByLabel('Name').fill('Chapter 1: The Hill!');
  await app.getByRole('button', { name: 'Create', exact: true }).click();
  await expect(app.getByRole('heading', { name: 'Chapter 1: The Hill!' })).toBeVisible();
  await expect(app.getByText('No items in this story')).toBeVisible();
  const storyId: string = (await (await request.get(`${base}/stories`)).json())[0].id;

  // Three files imported at once, in order; each becomes a clip.
  await app.getByTestId('story-import-input').setInputFiles([
    { name: 'one.wav', mimeType: 'audio/wav', buffer: toneWav(2, { hz: 220, rate: 24000, amplitude: 12000 }) },
    { name: 'two.wav', mimeType: 'audio/wav', buffer: toneWav(3, { hz: 330, rate: 24000, amplitude: 12000 }) },
    { name: 'three.wav', mimeType: 'audio/wav', buffer: toneWav(1.5, { hz: 440, rate: 24000, amplitude: 12000 }) },
  ]);
  await expect(app.getByTestId('story-item-card')).toHaveCount(3);
  let items = await storyItems(request, base, storyId);
  expect(items.map((i) => [i.start_time_ms, i.duration])).toEqual([
    [0, 2],
    [2000, 3],
    [5000, 1.5],
  ]);
  // The editor takes the player bar's place.
  await expect(editor(app)).toBeVisible();
  await expect(clip(app, items[2].id)).toBeVisible();
  const [first, second, third] = items;

  // Move the second clip up one track and 1 s later.
  let p = await zoom(app);
  let box = (await clip(app, second.id).boundingBox())!;
  await app.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await app.mouse.down();
  await app.mouse.move(box.x + box.width / 2 + p / 2, box.y + box.height / 2 - 24, { steps: 4 });
  await app.mouse.move(box.x + box.width / 2 + p, box.y + box.height / 2 - 48, { steps: 4 });
  await app.mouse.up();
  await expect.poll(async () => (await storyItems(request, base, storyId)).find((i) => i.id === second.id)?.track).toBe(1);
  const moved = (await storyItems(request, base, storyId)).find((i) => i.id === second.id)!;
  expect(Math.abs(moved.start_time_ms - 3000)).toBeLessThan(30);

  // Trim half a second off the end of the first clip.
  await clip(app, first.id).click();
  p = await zoom(app);
  box = (await clip(app, first.id).getByTestId('trim-end').boundingBox())!;
  await app.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await app.mouse.down();
  await app.mouse.move(box.x + box.width / 2 - p / 2, box.y + box.height / 2, { steps: 5 });
  await app.mouse.up();
  await expect
    .poll(async () => (await storyItems(request, base, storyId)).find((i) => i.id === first.id)?.trim_end_ms)
    .toBeGreaterThan(0);
  const trimmed = (await storyItems(request, base, storyId)).find((i) => i.id === first.id)!;
  expect(Math.abs(trimmed.trim_end_ms - 500)).toBeLessThan(30);
  expect(trimmed.trim_start_ms).toBe(0);

  // Put the playhead 0.5 s into the third clip, then select that clip.
  const ruler = (await editor(app).getByTestId('ruler').boundingBox())!;
  p = await zoom(app);
  const scroll = await editor(app).getByTestId('timeline-area').evaluate((el) => el.scrollLeft);
  await app.mouse.click(ruler.x + 5.5 * p - scroll, ruler.y + ruler.height / 2);
  await clip(app, third.id).click();
  await expect(clip(app, third.id)).toHaveAttribute('aria-pressed', 'true');

  // Keys typed in the generate box's tag editor never reach the timeline, nor does Ctrl+S.
  const box2 = app.getByTestId('generate-box');
  await box2.getByTestId('model-picker').click();
  await app.getByRole('option', { name: 'Chatterbox Turbo' }).click();
  const tags = box2.getByTestId('tag-editor');
  await tags.click();
  await app.keyboard.type('s s');
  await app.keyboard.press('Backspace');
  await app.keyboard.press('Delete');
  await app.keyboard.press('s');
  await clip(app, third.id).click();
  await app.keyboard.press('Control+s');
  await app.waitForTimeout(500);
  expect(await storyItems(request, base, storyId)).toHaveLength(3);

  // "s" on the page splits the selected clip at the playhead.
  await app.keyboard.press('s');
  await expect.poll(async () => (await storyItems(request, base, storyId)).length).toBe(4);
  items = await storyItems(request, base, storyId);
  const halves = items.filter((i) => i.generation_id === third.generation_id);
  // Cut where the playhead was (the click lands within a pixel or so of 5.5 s): the halves meet there.
  const [head, tail] = halves;
  expect([head.start_time_ms, head.trim_start_ms, tail.trim_end_ms]).toEqual([5000, 0, 0]);
  expect(Math.abs(tail.trim_start_ms - 500)).toBeLessThan(40);
  expect(tail.start_time_ms).toBe(5000 + tail.trim_start_ms);
  expect(head.trim_end_ms + tail.trim_start_ms).toBe(1500);

  // Ctrl+D duplicates the selected clip.
  await clip(app, second.id).click();
  // The list is drawn again after the split: the key goes once the click has selected the clip.
  await expect(clip(app, second.id)).toHaveAttribute('aria-pressed', 'true');
  await app.keyboard.press('Control+d');
  await expect.poll(async () => (await storyItems(request, base, storyId)).length).toBe(5);
  await expect(app.getByTestId('story-item-card')).toHaveCount(5);
  items = await storyItems(request, base, storyId);
  expect(items.filter((i) => i.generation_id === second.generation_id)).toHaveLength(2);

  // Play: the playhead moves; pause holds it.
  await app.getByRole('button', { name: 'Stop' }).isDisabled();
  await editor(app).getByRole('button', { name: 'Play', exact: true }).click();
  await expect(editor(app).getByRole('button', { name: 'Pause', exact: true })).toBeVisible();
  const startX = await playheadX(app);
  await expect.poll(() => playheadX(app), { timeout: 10_000 }).toBeGreaterThan(startX + 20);
  await editor(app).getByRole('button', { name: 'Pause', exact: true }).click();
  const pausedX = await playheadX(app);
  await app.waitForTimeout(400);
  expect(await playheadX(app)).toBe(pausedX);

  // Export: one WAV as long as the timeline.
  items = await storyItems(request, base, storyId);
  const end = Math.max(...items.map((i) => i.start_time_ms + i.duration * 1000 - i.trim_start_ms - i.trim_end_ms));
  const download = app.waitForEvent('download');
  await app.getByRole('button', { name: 'Export Audio' }).click();
  const file = await download;
  expect(file.suggestedFilename()).toBe('chapter-1--the-hill-.wav');
  const wav = readFileSync((await file.path())!);
  expect(Math.abs(wavLengthMs(wav) - end)).toBeLessThanOrEqual(10);

  // Leaving the screen while playing pauses the story; coming back keeps the place.
  await editor(app).getByRole('button', { name: 'Play', exact: true }).click();
  await expect(editor(app).getByRole('button', { name: 'Pause', exact: true })).toBeVisible();
  await app.getByRole('link', { name: 'Generate' }).click();
  await expect(editor(app)).toHaveCount(0);
  await app.getByRole('link', { name: 'Stories' }).click();
  await expect(editor(app).getByRole('button', { name: 'Play', exact: true })).toBeVisible();
});
