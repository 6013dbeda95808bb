import i18n from 'i18next';
import { initReactI18next } from 'react-i18next';
import { en } from './locales/en';
import { ja } from './locales/ja';
import { zhCN } from './locales/zh-CN';
import { zhTW } from './locales/zh-TW';
import { FALLBACK_LANGUAGE, UI_LANGUAGES, chooseStartLanguage, storeLanguage } from './languages';

export const resources = {
  en: { translation: en },
  ja: { translation: ja },
  'zh-CN': { translation: zhCN },
  'zh-TW': { translation: zhTW },
} as const;

void i18n.use(initReactI18next).init({
  resources,
  lng: chooseStartLanguage(),
  fallbackLng: FALLBACK_LANGUAGE,
  supportedLngs: UI_LANGUAGES.map((l) => l.code),
  // zh-CN must not be blended with a generic "zh".
  load: 'currentOnly',
  nonExplicitSupportedLngs: false,
  initAsync: false,
  interpolation: { escapeValue: false },
  returnNull: false,
});

i18n.on('languageChanged', (lng) => storeLanguage(lng));

export default i18n;
export * from './languages';
