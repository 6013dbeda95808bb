import type { EffectStep, VoiceProfile } from '@/lib/api/types';

/** Profiles whose name, description or language code holds the search text, ignoring case. */
export function filterVoices(profiles: VoiceProfile[], search: string): VoiceProfile[] {
  const q = search.trim().toLowerCase();
  if (!q) return profiles;
  return profiles.filter((p) =>
    [p.name, p.description ?? '', p.language].some((field) => field.toLowerCase().includes(q)),
  );
}

/** The voice to select: the current one while it exists, else the first of the list (none for an empty list). */
export function voiceToSelect(profiles: VoiceProfile[] | undefined, selected: string | null): string | null {
  if (!profiles) return selected;
  if (selected && profiles.some((p) => p.id === selected)) return selected;
  return profiles[0]?.id ?? null;
}

export function enabledEffects(chain: EffectStep[] | null | undefined): EffectStep[] {
  return (chain ?? []).filter((s) => s.enabled);
}

export const AVATAR_LIMIT = 5 * 1024 * 1024;

/** Why an avatar file is refused, or null to upload it. */
export function avatarProblem(file: { type: string; size: number }): 'type' | 'size' | null {
  if (!file.type.startsWith('image/')) return 'type';
  return file.size > AVATAR_LIMIT ? 'size' : null;
}

/** The multi-select's trigger text. */
export function multiSelectLabel(options: { value: string; label: string }[], selected: string[], placeholder: string): string {
  if (selected.length === 0) return placeholder;
  if (selected.length === 1) return options.find((o) => o.value === selected[0])?.label ?? placeholder;
  return `${selected.length} selected`;
}
