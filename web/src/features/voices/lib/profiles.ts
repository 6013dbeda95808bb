import type { VoiceProfile } from '@/lib/api/types';
import { PRESET_ONLY_ENGINES } from '@/lib/engines';
import { exportSlug } from '@/lib/fileNames';

export const PROFILE_ARCHIVE_FILTER = { name: 'Quillmar Profile', extensions: ['zip'] };

const isPreset = (p: Pick<VoiceProfile, 'voice_type'>) => p.voice_type === 'preset';

/**
 * Whether the voice list lets a profile be used with the chosen engine: a preset-only engine takes
 * only its own presets; every other engine takes every profile that is not a preset.
 */
export function isProfileSupported(profile: Pick<VoiceProfile, 'voice_type' | 'preset_engine'>, engine: string): boolean {
  if (PRESET_ONLY_ENGINES.has(engine)) return isPreset(profile) && profile.preset_engine === engine;
  return !isPreset(profile);
}

/** Supported profiles first, the others after them, each group in the server's order. */
export function orderBySupport<P extends Pick<VoiceProfile, 'voice_type' | 'preset_engine'>>(
  profiles: readonly P[],
  engine: string,
): { profile: P; supported: boolean }[] {
  const marked = profiles.map((profile) => ({ profile, supported: isProfileSupported(profile, engine) }));
  return [...marked.filter((m) => m.supported), ...marked.filter((m) => !m.supported)];
}

export function profileArchiveName(name: string): string {
  return `profile-${exportSlug(name, 'profile')}.quillmar.zip`;
}

const ENGINE_BADGES: Record<string, string> = { kokoro: 'Kokoro', qwen_custom_voice: 'CustomVoice' };

export function presetEngineBadge(engine: string): string {
  return ENGINE_BADGES[engine] ?? engine;
}

export const hasText = (value: string | null | undefined) => !!value && value.trim().length > 0;
