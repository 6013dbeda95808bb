import type { EffectPreset, EffectStep, GenerationRequest, GenerationSettings, VoiceProfile } from '@/lib/api/types';
import { PRESET_ONLY_ENGINES, SIZED_ENGINES, effectiveModelSize } from '@/lib/engines';

export interface GenerationFormValues {
  text: string;
  language: string;
  seed?: number;
  modelSize?: string;
  instruct?: string;
  engine?: string;
  personality?: boolean;
}

export const MAX_TEXT_LENGTH = 50_000;
export const MAX_INSTRUCT_LENGTH = 500;

/** The body of a generate request; keys in a fixed order, absent values left out. */
export function buildGenerationRequest(
  values: GenerationFormValues,
  profileId: string,
  settings: GenerationSettings | undefined,
  effectsChain: EffectStep[] | undefined | null,
): GenerationRequest {
  const engine = values.engine || 'qwen';
  const body: GenerationRequest = { profile_id: profileId, text: values.text, language: values.language };
  if (values.seed !== undefined && values.seed !== null) body.seed = values.seed;
  if (SIZED_ENGINES.has(engine)) body.model_size = effectiveModelSize(engine, values.modelSize);
  body.engine = engine;
  if (engine === 'qwen_custom_voice' && values.instruct) body.instruct = values.instruct;
  if (values.personality) body.personality = true;
  body.max_chunk_chars = settings?.max_chunk_chars ?? 800;
  body.crossfade_ms = settings?.crossfade_ms ?? 50;
  body.normalize = settings?.normalize_audio ?? true;
  if (effectsChain && effectsChain.length > 0) body.effects_chain = effectsChain;
  return body;
}

/**
 * What a field keeps once its text was sent: nothing while it still holds the sent text, what was typed after it
 * when the user went on typing while the request ran, and all of it when the text was changed otherwise.
 */
export function unsentText(current: string, sent: string): string {
  return current.startsWith(sent) ? current.slice(sent.length) : current;
}

export const EFFECTS_NONE = 'none';
export const EFFECTS_PROFILE = 'profile';

/** The chain the effects picker stands for. */
export function chosenEffectsChain(
  choice: string,
  profile: VoiceProfile | undefined,
  presets: EffectPreset[] | undefined,
): EffectStep[] | undefined {
  if (choice === EFFECTS_NONE) return undefined;
  if (choice === EFFECTS_PROFILE) return profile?.effects_chain ?? undefined;
  return presets?.find((p) => p.id === choice)?.effects_chain;
}

export interface ProfileFollowResult {
  language?: string;
  engine?: string;
  /** The effects picker's new value, or undefined to leave it. */
  effects?: string;
  personalityOff?: boolean;
}

/** What the form takes over from a (re)loaded profile; presets undefined while their list loads. */
export function followProfile(
  profile: VoiceProfile,
  formEngine: string,
  presets: EffectPreset[] | undefined,
): ProfileFollowResult {
  const out: ProfileFollowResult = {};
  if (profile.language) out.language = profile.language;
  const engine = profile.default_engine || profile.preset_engine;
  if (engine) out.engine = engine;
  else if (profile.voice_type !== 'preset' && PRESET_ONLY_ENGINES.has(formEngine)) out.engine = 'qwen';
  const chain = profile.effects_chain;
  if (chain && chain.length > 0) {
    if (presets) {
      const text = JSON.stringify(chain);
      out.effects = presets.find((p) => JSON.stringify(p.effects_chain) === text)?.id ?? EFFECTS_PROFILE;
    }
  } else {
    out.effects = EFFECTS_NONE;
  }
  if (!profile.personality?.trim()) out.personalityOff = true;
  return out;
}
