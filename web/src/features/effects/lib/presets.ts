import type { EffectPreset, EffectStep, Generation } from '@/lib/api/types';

/** Built-ins first, then the user's own, each in the server's order. */
export function splitPresets(presets: EffectPreset[] | undefined) {
  const all = presets ?? [];
  return { builtin: all.filter((p) => p.is_builtin), custom: all.filter((p) => !p.is_builtin) };
}

/** The card's footer: the types of the steps that are switched on, in chain order. */
export function enabledTypes(chain: EffectStep[]): string {
  return chain
    .filter((s) => s.enabled)
    .map((s) => s.type)
    .join(' → ');
}

export function clip(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}...` : text;
}

/** Generations a preview can run on: finished ones whose text or voice name holds the search, any case. */
export function pickableGenerations(items: Generation[] | undefined, search: string): Generation[] {
  const needle = search.trim().toLowerCase();
  return (items ?? []).filter(
    (g) =>
      g.status === 'completed' &&
      (needle === '' || g.text.toLowerCase().includes(needle) || (g.profile_name ?? '').toLowerCase().includes(needle)),
  );
}
