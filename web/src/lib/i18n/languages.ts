export const UI_LANGUAGES = [
  { code: 'en', label: 'English' },
  { code: 'ja', label: '日本語' },
  { code: 'zh-CN', label: '简体中文' },
  { code: 'zh-TW', label: '繁體中文' },
] as const;

export type UILanguage = (typeof UI_LANGUAGES)[number]['code'];

export const LANGUAGE_STORAGE_KEY = 'quillmar:lang';
export const FALLBACK_LANGUAGE: UILanguage = 'en';

const CODES: readonly string[] = UI_LANGUAGES.map((l) => l.code);

export function isUILanguage(code: unknown): code is UILanguage {
  return typeof code === 'string' && CODES.includes(code);
}

function canonical(tag: string): string | null {
  try {
    return Intl.getCanonicalLocales(tag)[0] ?? null;
  } catch {
    return null;
  }
}

const languagePart = (tag: string) => tag.split('-')[0].toLowerCase();

/**
 * Picks one of the four interface languages from the stored choice and the browser's preferences:
 * an exact code first, then a language part that is itself a code (ja-JP → ja), then the first
 * regional code of the same language (zh → zh-CN), else English.
 */
export function pickLanguage(candidates: readonly (string | null | undefined)[]): UILanguage {
  const tags = candidates.filter((c): c is string => typeof c === 'string' && c.length > 0);
  for (const tag of tags) {
    const c = canonical(tag);
    if (isUILanguage(c)) return c;
  }
  for (const tag of tags) {
    const lang = languagePart(tag);
    if (isUILanguage(lang)) return lang;
    const regional = CODES.find((code) => code.includes('-') && languagePart(code) === lang);
    if (regional) return regional as UILanguage;
  }
  return FALLBACK_LANGUAGE;
}

export function readStoredLanguage(): string | null {
  try {
    return localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    return null;
  }
}

export function storeLanguage(code: string): void {
  try {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, code);
  } catch {
    // Storage may be unavailable; the choice then only lasts for this page.
  }
}

export function browserLanguages(): string[] {
  if (typeof navigator === 'undefined') return [];
  if (navigator.languages && navigator.languages.length > 0) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

export function chooseStartLanguage(): UILanguage {
  const chosen = pickLanguage([readStoredLanguage(), ...browserLanguages()]);
  storeLanguage(chosen);
  return chosen;
}
