// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { EffectPreset, VoiceProfile } from '@/lib/api/types';
import { chooseModelOption, getLanguageOptions, modelNames, modelOptionValue, repairModelChoice } from '@/lib/engines';
import { EFFECTS_NONE, EFFECTS_PROFILE, buildGenerationRequest, chosenEffectsChain, followProfile } from './request';

describe('choosing a model option', () => {
  it.each([
    // value, language before, expected engine, size, language
    ['qwen:0.6B', 'ar', 'qwen', '0.6B', 'zh'], // Arabic is not Qwen's: first of Qwen's list, not "en"
    ['qwen:1.7B', 'ja', 'qwen', '1.7B', 'ja'],
    ['qwen_custom_voice:0.6B', 'sw', 'qwen_custom_voice', '0.6B', 'zh'],
    ['tada:1B', 'de', 'tada', '1B', 'en'], // TADA 1B speaks English only
    ['tada:3B', 'pl', 'tada', '3B', 'pl'],
    ['tada:3B', 'ko', 'tada', '3B', 'en'],
    ['luxtts', 'fr', 'luxtts', undefined, 'en'],
    ['chatterbox_turbo', 'de', 'chatterbox_turbo', undefined, 'en'],
    ['chatterbox', 'ar', 'chatterbox', undefined, 'ar'],
    ['kokoro', 'de', 'kokoro', undefined, 'en'],
    ['kokoro', 'hi', 'kokoro', undefined, 'hi'],
  ])('%s with language %s gives %s %s %s', (value, before, engine, modelSize, language) => {
    expect(chooseModelOption(value, before)).toEqual({ engine, modelSize, language });
  });

  it.each([
    [{ engine: 'tada', modelSize: '0.6B', language: 'de' }, { engine: 'qwen', modelSize: '1.7B', language: 'de' }],
    [{ engine: 'qwen', modelSize: '3B', language: 'ar' }, { engine: 'qwen', modelSize: '1.7B', language: 'zh' }],
    [{ engine: 'kokoro', modelSize: '1.7B', language: 'en' }, { engine: 'kokoro', modelSize: '1.7B', language: 'en' }],
    [{ engine: 'tada', modelSize: undefined, language: 'en' }, { engine: 'tada', modelSize: undefined, language: 'en' }],
    [{ engine: 'nonsense', modelSize: undefined, language: 'en' }, { engine: 'qwen', modelSize: '1.7B', language: 'en' }],
  ])('repairs %o to %o', (state, repaired) => {
    expect(repairModelChoice(state)).toEqual(repaired);
  });

  it.each([
    ['qwen', undefined, 'qwen:1.7B', 'qwen-tts-1.7B', 'Qwen TTS 1.7B'],
    ['qwen', '0.6B', 'qwen:0.6B', 'qwen-tts-0.6B', 'Qwen TTS 0.6B'],
    ['qwen_custom_voice', undefined, 'qwen_custom_voice:1.7B', 'qwen-custom-voice-1.7B', 'Qwen CustomVoice 1.7B'],
    ['tada', undefined, 'tada:1B', 'tada-1b', 'TADA 1B'],
    ['tada', '3B', 'tada:3B', 'tada-3b-ml', 'TADA 3B Multilingual'],
    ['chatterbox', '1.7B', 'chatterbox', 'chatterbox-tts', 'Chatterbox TTS'],
    ['chatterbox_turbo', undefined, 'chatterbox_turbo', 'chatterbox-turbo', 'Chatterbox Turbo'],
    ['luxtts', undefined, 'luxtts', 'luxtts', 'LuxTTS'],
    ['kokoro', undefined, 'kokoro', 'kokoro', 'Kokoro 82M'],
  ])('%s %s: picker %s, model %s, toast %s', (engine, size, value, modelName, displayName) => {
    expect(modelOptionValue(engine, size)).toBe(value);
    expect(modelNames(engine, size)).toEqual({ modelName, displayName });
  });

  it('lists an unknown engine with Qwen languages, Qwen beginning with Chinese', () => {
    expect(getLanguageOptions('other')).toEqual(getLanguageOptions('qwen'));
    expect(getLanguageOptions('qwen')[0]).toEqual({ value: 'zh', label: 'Chinese' });
    expect(getLanguageOptions('luxtts')).toEqual([{ value: 'en', label: 'English' }]);
  });
});

describe('generate request', () => {
  const chain = [{ type: 'reverb', enabled: true, params: { mix: 0.3 } }];
  it.each([
    {
      name: 'defaults while the settings load, sized engine without a size',
      values: { text: 'Hi', language: 'en', engine: '' },
      settings: undefined,
      chain: undefined,
      json: '{"profile_id":"p","text":"Hi","language":"en","model_size":"1.7B","engine":"qwen","max_chunk_chars":800,"crossfade_ms":50,"normalize":true}',
    },
    {
      name: 'luxtts carries no size and no instructions typed for CustomVoice',
      values: { text: 'Hi', language: 'en', engine: 'luxtts', modelSize: '1.7B', instruct: 'slowly' },
      settings: { max_chunk_chars: 300, crossfade_ms: 0, normalize_audio: false, autoplay_on_generate: true },
      chain: [],
      json: '{"profile_id":"p","text":"Hi","language":"en","engine":"luxtts","max_chunk_chars":300,"crossfade_ms":0,"normalize":false}',
    },
    {
      name: 'CustomVoice with instructions, persona and a chain',
      values: { text: 'Hi', language: 'zh', engine: 'qwen_custom_voice', modelSize: '0.6B', instruct: 'warm', personality: true },
      settings: undefined,
      chain,
      json: '{"profile_id":"p","text":"Hi","language":"zh","model_size":"0.6B","engine":"qwen_custom_voice","instruct":"warm","personality":true,"max_chunk_chars":800,"crossfade_ms":50,"normalize":true,"effects_chain":[{"type":"reverb","enabled":true,"params":{"mix":0.3}}]}',
    },
    {
      name: 'tada defaults to 1B; an empty instruction and persona off are left out',
      values: { text: 'Hi', language: 'en', engine: 'tada', instruct: '', personality: false, seed: 7 },
      settings: undefined,
      chain: undefined,
      json: '{"profile_id":"p","text":"Hi","language":"en","seed":7,"model_size":"1B","engine":"tada","max_chunk_chars":800,"crossfade_ms":50,"normalize":true}',
    },
  ])('$name', ({ values, settings, chain: c, json }) => {
    expect(JSON.stringify(buildGenerationRequest(values, 'p', settings, c))).toBe(json);
  });
});

describe('following the selected profile', () => {
  const radio = { id: 'radio', name: 'Radio', is_builtin: true, effects_chain: [{ type: 'bandpass', enabled: true, params: { low: 300 } }] };
  const presets: EffectPreset[] = [radio];
  const profile = (over: Partial<VoiceProfile>): VoiceProfile => ({
    id: 'p',
    name: 'P',
    description: null,
    language: 'en',
    avatar_path: null,
    effects_chain: null,
    generation_count: 0,
    sample_count: 0,
    ...over,
  });

  it.each([
    ['cloned voice with Kokoro chosen switches to Qwen', profile({ voice_type: 'cloned' }), 'kokoro', presets, { engine: 'qwen' }],
    ['cloned voice keeps a general engine', profile({}), 'chatterbox', presets, { engine: undefined }],
    ['preset voice takes its preset engine', profile({ voice_type: 'preset', preset_engine: 'kokoro' }), 'qwen', presets, { engine: 'kokoro' }],
    ['default engine wins', profile({ default_engine: 'tada', preset_engine: 'kokoro' }), 'qwen', presets, { engine: 'tada' }],
    ['a chain equal to a preset shows the preset', profile({ effects_chain: radio.effects_chain }), 'qwen', presets, { effects: 'radio' }],
    ['another chain shows the profile default', profile({ effects_chain: [{ type: 'gain', enabled: true, params: {} }] }), 'qwen', presets, { effects: EFFECTS_PROFILE }],
    ['a chain while presets load leaves the picker', profile({ effects_chain: radio.effects_chain }), 'qwen', undefined, { effects: undefined }],
    ['no chain shows no effects', profile({ effects_chain: [] }), 'qwen', undefined, { effects: EFFECTS_NONE }],
    ['a blank personality turns the persona off', profile({ personality: '  ' }), 'qwen', presets, { personalityOff: true }],
    ['a personality keeps the persona', profile({ personality: 'grumpy' }), 'qwen', presets, { personalityOff: undefined }],
    ['the profile language is taken even when the engine lacks it', profile({ language: 'ar' }), 'qwen', presets, { language: 'ar' }],
  ])('%s', (_name, p, engine, list, expected) => {
    const got = followProfile(p, engine, list) as Record<string, unknown>;
    for (const [key, value] of Object.entries(expected)) expect(got[key]).toEqual(value);
  });

  it('sends the chosen preset chain, the profile chain or nothing', () => {
    const p = profile({ effects_chain: [{ type: 'gain', enabled: true, params: {} }] });
    expect(chosenEffectsChain('radio', p, presets)).toEqual(radio.effects_chain);
    expect(chosenEffectsChain(EFFECTS_PROFILE, p, presets)).toEqual(p.effects_chain);
    expect(chosenEffectsChain(EFFECTS_NONE, p, presets)).toBeUndefined();
  });
});
