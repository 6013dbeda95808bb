import { firstPaintFiles } from '../../bench/first_paint_size.mjs';
import { expect, requireBackend, test } from './fixtures';

// The start-up script holds the frame only; screens, the other languages and heavy libraries come on demand.
test('what the first paint loads stays under 160 KB Brotli', () => {
  const files = firstPaintFiles();
  const total = files.reduce((sum, f) => sum + f.brotli, 0);
  expect(total, files.map((f) => `${f.file}: ${f.brotli}`).join('\n')).toBeLessThan(160 * 1024);
});

test.describe('in the page', () => {
  requireBackend();

  test('an English start fetches no other language, and a switch fetches just that one', async ({ app }) => {
    const scripts: string[] = [];
    app.on('request', (r) => {
      if (r.url().endsWith('.js')) scripts.push(new URL(r.url()).pathname);
    });
    await app.reload();
    await expect(app.getByRole('button', { name: 'Import Voice' })).toBeVisible();
    expect(scripts.filter((s) => /\/(ja|zh-CN|zh-TW)-/.test(s))).toEqual([]);
    expect(scripts.some((s) => /\/EffectsChainEditor-/.test(s))).toBe(false);
    await app.evaluate(() => localStorage.setItem('quillmar:lang', 'ja'));
    await app.reload();
    await expect(app.getByRole('button', { name: 'ボイスをインポート' })).toBeVisible();
    expect(scripts.filter((s) => /\/(ja|zh-CN|zh-TW)-/.test(s)).map((s) => s.split('/').pop()?.split('-')[0])).toEqual(['ja']);
  });
});
