import type { GenerationSettings } from '@/lib/api/types';

export const GENERATION_DEFAULTS: GenerationSettings = {
  max_chunk_chars: 800,
  crossfade_ms: 50,
  normalize_audio: true,
  autoplay_on_generate: true,
};

/** The record as shown: every field the backend did not send (or the whole record, when it failed) at its default. */
export function withGenerationDefaults(record: Partial<GenerationSettings> | undefined): GenerationSettings {
  const out = { ...GENERATION_DEFAULTS };
  if (!record) return out;
  for (const key of Object.keys(GENERATION_DEFAULTS) as (keyof GenerationSettings)[]) {
    const v = record[key];
    if (v !== undefined && v !== null) (out as Record<string, unknown>)[key] = v;
  }
  return out;
}
