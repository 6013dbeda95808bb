import i18n, { type BackendModule, type ReadCallback } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { en } from './locales/en';
import { FALLBACK_LANGUAGE, UI_LANGUAGES, chooseStartLanguage, storeLanguage, type UILanguage } from './languages';

// English is the fallback and ships with the page; every other language is a chunk of its own,
// fetched when it becomes the active one, so a start in one language does not download the other three.
const LOADERS: Record<Exclude<UILanguage, 'en'>, () => Promise<object>> = {
  ja: () => import('./locales/ja').then((m) => m.ja),
  'zh-CN': () => import('./locales/zh-CN').then((m) => m.zhCN),
  'zh-TW': () => import('./locales/zh-TW').then((m) => m.zhTW),
};

export function loadTranslations(language: string): Promise<object> {
  if (language === 'en') return Promise.resolve(en);
  const load = LOADERS[language as keyof typeof LOADERS];
  return load ? load() : Promise.reject(new Error(`No translations for ${language}`));
}

const languageChunks: BackendModule = {
  type: 'backend',
  init() {},
  read(language: string, _namespace: string, callback: ReadCallback) {
    loadTranslations(language).then(
      (data) => callback(null, data as never),
      (error: unknown) => callback(error as Error, false),
    );
  },
};

/** Settles once the start language's texts are in; the page renders its first screen after it. */
export const i18nReady: Promise<unknown> = i18n
  .use(languageChunks)
  .use(initReactI18next)
  .init({
    resources: { en: { translation: en } },
    partialBundledLanguages: true,
    lng: chooseStartLanguage(),
    fallbackLng: FALLBACK_LANGUAGE,
    supportedLngs: UI_LANGUAGES.map((l) => l.code),
    // zh-CN must not be blended with a generic "zh".
    load: 'currentOnly',
    nonExplicitSupportedLngs: false,
    initAsync: false,
    interpolation: { escapeValue: false },
    returnNull: false,
    react: { useSuspense: false },
  })
  .catch(() => undefined);

// The page's own language follows the interface's, for fonts, hyphenation and assistive technology.
function markPageLanguage(lng: string | undefined) {
  if (lng && typeof document !== 'undefined') document.documentElement.lang = lng;
}

i18n.on('languageChanged', (lng) => {
  storeLanguage(lng);
  markPageLanguage(lng);
});
markPageLanguage(i18n.language);

export default i18n;
export * from './languages';
