import type { ActiveDownload, HubModelInfo } from '@/lib/api/types';
import { formatBytes } from '@/hooks/useModelDownloadToast';

export { formatBytes };

/** Size on disk from the server's megabytes; null when unknown (the caller shows its "unknown size" text). */
export function formatModelSize(sizeMb: number | undefined | null): string | null {
  if (!sizeMb) return null;
  if (sizeMb < 1024) return `${sizeMb.toFixed(1)} MB`;
  return `${(sizeMb / 1024).toFixed(2)} GB`;
}

export function formatCount(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}k`;
  return String(n);
}

/** "text-to-speech" → "Text To Speech". */
export function formatPipelineTag(tag: string): string {
  return tag
    .split('-')
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(' ');
}

/**
 * The progress line under a downloading model: bytes and percent when the size is known, else the file being
 * fetched, else null (the caller shows its "connecting" text). Rows round the percent, the dialog keeps a decimal.
 */
export function downloadProgressText(entry: ActiveDownload | undefined, decimals: 0 | 1): string | null {
  if (!entry) return null;
  if (entry.total !== undefined && entry.total > 0) {
    const pct = Number(entry.progress ?? 0).toFixed(decimals);
    return `${formatBytes(entry.current ?? 0)} / ${formatBytes(entry.total)} (${pct}%)`;
  }
  return entry.filename || null;
}

/** The hub's license id: the model card's, else the first "license:" tag. */
export function hubLicense(info: HubModelInfo): string | null {
  const fromCard = info.cardData?.license;
  if (fromCard) return fromCard;
  const tag = info.tags?.find((t) => t.startsWith('license:'));
  return tag ? tag.slice('license:'.length) : null;
}

export type LanguagesLine = { kind: 'count'; count: number } | { kind: 'list'; list: string } | null;

export function hubLanguages(info: HubModelInfo): LanguagesLine {
  const langs = info.cardData?.language ?? [];
  if (!Array.isArray(langs) || langs.length === 0) return null;
  return langs.length > 10 ? { kind: 'count', count: langs.length } : { kind: 'list', list: langs.join(', ') };
}
