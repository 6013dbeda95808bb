import { afterAll, describe, expect, it } from 'vitest';
import i18n from '@/lib/i18n';
import { updateErrorText } from './updateError';

describe("the updater's errors on a translated screen", () => {
  afterAll(() => i18n.changeLanguage('en'));

  it.each([
    ['Could not fetch the update manifest: the server answered 503', 'アップデート情報を取得できませんでした: the server answered 503'],
    ['Could not download the update: Could not resolve host: updates.example', 'アップデートをダウンロードできませんでした: Could not resolve host: updates.example'],
    ['The new version did not start (it ended at once); the previous version was put back', '新しいバージョンを起動できませんでした（it ended at once）。以前のバージョンに戻しました'],
    ['Failed to install update', 'アップデートのインストールに失敗しました'],
    ['An update is already being downloaded or installed', 'アップデートのダウンロードまたはインストールがすでに進行中です'],
    // Not one of the updater's own leads: shown as it came.
    ['the package signature is not valid Base64', 'the package signature is not valid Base64'],
  ])('%s', async (raw, shown) => {
    await i18n.changeLanguage('ja');
    expect(updateErrorText(raw, i18n.t)).toBe(shown);
  });

  it('keeps the English words in English, detail and all', async () => {
    await i18n.changeLanguage('en');
    const raw = 'Could not fetch the update manifest: timed out after 10 s';
    expect(updateErrorText(raw, i18n.t)).toBe(raw);
  });
});
