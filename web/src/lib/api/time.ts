import { formatDistanceToNow, type Locale } from 'date-fns';
import { enUS, ja, zhCN, zhTW } from 'date-fns/locale';
import i18n from '@/lib/i18n';

const ZONE_SUFFIX = /[+-]\d{2}:\d{2}$/;

/** The server writes UTC times, mostly without a zone; such a text is read as UTC, not local time. */
export function parseServerTimestamp(text: string): Date {
  const trimmed = text.trim();
  const hasZone = /z/i.test(trimmed) || ZONE_SUFFIX.test(trimmed);
  return new Date(hasZone ? trimmed : `${trimmed}Z`);
}

export function dateLocaleFor(language: string | undefined): Locale {
  switch (language) {
    case 'ja':
      return ja;
    case 'zh-CN':
      return zhCN;
    case 'zh-TW':
      return zhTW;
    default:
      return enUS;
  }
}

export function formatTimeAgo(timestamp: string, language: string | undefined = i18n.language): string {
  const text = formatDistanceToNow(parseServerTimestamp(timestamp), {
    addSuffix: true,
    locale: dateLocaleFor(language),
  });
  return text.replace(/^about /i, '');
}
