import type { Generation, GenerationVersion } from '@/lib/api/types';

export const PAGE_SIZE = 20;

/** Page 0 replaces the rows; a later page adds only rows not yet shown (the server's order may shift). */
export function mergePage(rows: Generation[], page: number, items: Generation[]): Generation[] {
  if (page === 0) return items;
  const seen = new Set(rows.map((r) => r.id));
  return [...rows, ...items.filter((g) => !seen.has(g.id))];
}

const ENGINE_LABELS: Record<string, string> = {
  qwen: 'Qwen',
  luxtts: 'LuxTTS',
  chatterbox: 'Chatterbox',
  chatterbox_turbo: 'Chatterbox Turbo',
};

export function engineLabel(engine: string | null | undefined, modelSize?: string | null): string {
  const e = engine || 'qwen';
  const label = ENGINE_LABELS[e] ?? e;
  return e === 'qwen' && modelSize ? `${label} ${modelSize}` : label;
}

export type RowState = 'running' | 'failed' | 'ready';

export function rowState(status: string): RowState {
  if (status === 'loading_model' || status === 'generating') return 'running';
  return status === 'failed' ? 'failed' : 'ready';
}

/** A file name part from the text; a text with no characters at all still gets a name. */
export function exportSlug(text: string, fallback = 'generation'): string {
  const slug = text
    .slice(0, 30)
    .replace(/[^A-Za-z0-9]/g, '-')
    .toLowerCase();
  return slug || fallback;
}

export const hasEffects = (v: GenerationVersion) => (v.effects_chain?.length ?? 0) > 0;

/** The version the apply-effects dialog starts from: the first clean take, or none. */
export function defaultSourceVersion(versions: GenerationVersion[]): string | undefined {
  return versions.find((v) => !hasEffects(v))?.id;
}

export const countWord = (n: number) => (n === 1 ? 'generation' : 'generations');
