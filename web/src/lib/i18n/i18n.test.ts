import { beforeEach, describe, expect, it, vi } from 'vitest';
import { en } from './locales/en';
import { ja } from './locales/ja';
import { zhCN } from './locales/zh-CN';
import { zhTW } from './locales/zh-TW';
import { LANGUAGE_STORAGE_KEY, pickLanguage } from './languages';

describe('choosing the interface language', () => {
  it.each([
    [[null, 'ja-JP', 'en-US'], 'ja'],
    [[null, 'fr-FR', 'zh'], 'zh-CN'],
    [[null, 'de'], 'en'],
    [['zh-TW', 'en-US'], 'zh-TW'],
    [['zh-tw', 'en-US'], 'zh-TW'], // canonical form of the stored code
    [['fr', 'zh-HK'], 'zh-CN'], // first regional code of the same language
    [['xx-YY', 'ja'], 'ja'], // an unsupported stored code is passed over
    [[null, 'en-GB', 'ja'], 'ja'], // an exact code later in the list beats a language part
    [[null, 'en-GB', 'de'], 'en'],
    [[null, 'pt-BR', 'zh-TW'], 'zh-TW'], // an exact code anywhere beats a language part
    [[null], 'en'],
    [['not a tag!', 'ja'], 'ja'],
  ])('%j → %s', (candidates, expected) => {
    expect(pickLanguage(candidates)).toBe(expected);
  });
});

describe('start-up language', () => {
  beforeEach(() => {
    localStorage.clear();
    vi.resetModules();
  });

  async function startWith(stored: string | null, browser: string[]) {
    if (stored !== null) localStorage.setItem(LANGUAGE_STORAGE_KEY, stored);
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(browser);
    const { default: i18n, i18nReady } = await import('./index');
    await i18nReady;
    return i18n;
  }

  it('takes the browser preference on first start and remembers it', async () => {
    const i18n = await startWith(null, ['ja-JP']);
    expect(i18n.language).toBe('ja');
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('ja');
    expect(document.documentElement.lang).toBe('ja');
    expect(i18n.t('nav.settings')).toBe('設定');
  });

  it('lets a stored choice win and stores every switch', async () => {
    const i18n = await startWith('zh-TW', ['en-US']);
    expect(i18n.t('common.save')).toBe('儲存');
    await i18n.changeLanguage('zh-CN');
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('zh-CN');
    expect(i18n.t('common.save')).toBe('保存');
    expect(document.documentElement.lang).toBe('zh-CN');
  });

  it('falls back to English, then to the key itself', async () => {
    const i18n = await startWith('ja', []);
    i18n.addResource('en', 'translation', 'onlyEnglish', 'English only');
    expect(i18n.t('onlyEnglish')).toBe('English only');
    expect(i18n.t('no.such.key')).toBe('no.such.key');
  });

  it('fetches a language that is not the start language when the user switches to it', async () => {
    const i18n = await startWith('en', []);
    expect(i18n.hasResourceBundle('ja', 'translation')).toBe(false);
    await i18n.changeLanguage('ja');
    expect(i18n.t('nav.settings')).toBe('設定');
  });

  it('picks plural forms by count', async () => {
    const i18n = await startWith('en', []);
    expect(i18n.t('settings.logs.lineCount', { count: 1 })).toBe('1 line');
    expect(i18n.t('settings.logs.lineCount', { count: 3 })).toBe('3 lines');
  });
});

type Tree = { [k: string]: string | Tree };

function leaves(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.set(key, v);
    else for (const [kk, vv] of leaves(v, key)) out.set(kk, vv);
  }
  return out;
}

const marks = (text: string) => [...text.matchAll(/\{\{\w+\}\}|<\/?\w+>/g)].map((m) => m[0]).sort();

describe('translation resources', () => {
  const reference = leaves(en);
  it.each([
    ['ja', ja],
    ['zh-CN', zhCN],
    ['zh-TW', zhTW],
  ])('%s keeps every key, placeholder and markup tag of English', (_lang, resources) => {
    const other = leaves(resources as Tree);
    expect([...other.keys()].sort()).toEqual([...reference.keys()].sort());
    const broken = [...reference].filter(([key, text]) => {
      const theirs = other.get(key) ?? '';
      return theirs.trim() === '' || marks(theirs).join() !== marks(text).join();
    });
    expect(broken.map(([key]) => key)).toEqual([]);
  });
});
