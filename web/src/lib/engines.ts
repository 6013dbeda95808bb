// The speech engines, their model options and languages: shared by the generate box, the profile form and
// the voice inspector. Model names are those of the backend's model status list.

export const ENGINES = ['qwen', 'qwen_custom_voice', 'luxtts', 'chatterbox', 'chatterbox_turbo', 'tada', 'kokoro'] as const;
export type Engine = (typeof ENGINES)[number];

export const MODEL_SIZES = ['1.7B', '0.6B', '1B', '3B'] as const;
export type ModelSize = (typeof MODEL_SIZES)[number];

export interface ModelOption {
  value: string;
  label: string;
  engine: Engine;
}

export const MODEL_OPTIONS: ModelOption[] = [
  { value: 'qwen:1.7B', label: 'Qwen3-TTS 1.7B', engine: 'qwen' },
  { value: 'qwen:0.6B', label: 'Qwen3-TTS 0.6B', engine: 'qwen' },
  { value: 'qwen_custom_voice:1.7B', label: 'Qwen CustomVoice 1.7B', engine: 'qwen_custom_voice' },
  { value: 'qwen_custom_voice:0.6B', label: 'Qwen CustomVoice 0.6B', engine: 'qwen_custom_voice' },
  { value: 'luxtts', label: 'LuxTTS', engine: 'luxtts' },
  { value: 'chatterbox', label: 'Chatterbox', engine: 'chatterbox' },
  { value: 'chatterbox_turbo', label: 'Chatterbox Turbo', engine: 'chatterbox_turbo' },
  { value: 'tada:1B', label: 'TADA 1B', engine: 'tada' },
  { value: 'tada:3B', label: 'TADA 3B Multilingual', engine: 'tada' },
  { value: 'kokoro', label: 'Kokoro 82M', engine: 'kokoro' },
];

export const SIZED_ENGINES: ReadonlySet<string> = new Set(['qwen', 'qwen_custom_voice', 'tada']);
export const PRESET_ONLY_ENGINES: ReadonlySet<string> = new Set(['kokoro', 'qwen_custom_voice']);
export const ENGLISH_ONLY_ENGINES: ReadonlySet<string> = new Set(['luxtts', 'chatterbox_turbo']);

export const LANGUAGE_NAMES: Record<string, string> = {
  ar: 'Arabic',
  da: 'Danish',
  de: 'German',
  el: 'Greek',
  en: 'English',
  es: 'Spanish',
  fi: 'Finnish',
  fr: 'French',
  he: 'Hebrew',
  hi: 'Hindi',
  it: 'Italian',
  ja: 'Japanese',
  ko: 'Korean',
  ms: 'Malay',
  nl: 'Dutch',
  no: 'Norwegian',
  pl: 'Polish',
  pt: 'Portuguese',
  ru: 'Russian',
  sv: 'Swedish',
  sw: 'Swahili',
  tr: 'Turkish',
  zh: 'Chinese',
};

export const LANGUAGE_CODES = Object.keys(LANGUAGE_NAMES);

export interface LanguageOption {
  value: string;
  label: string;
}

export const ALL_LANGUAGE_OPTIONS: LanguageOption[] = LANGUAGE_CODES.map((value) => ({
  value,
  label: LANGUAGE_NAMES[value],
}));

const QWEN_LANGUAGES = ['zh', 'en', 'ja', 'ko', 'de', 'fr', 'ru', 'pt', 'es', 'it'];

export const ENGINE_LANGUAGES: Record<Engine, string[]> = {
  qwen: QWEN_LANGUAGES,
  qwen_custom_voice: QWEN_LANGUAGES,
  luxtts: ['en'],
  chatterbox: ['ar', 'da', 'de', 'el', 'en', 'es', 'fi', 'fr', 'he', 'hi', 'it', 'ja', 'ko', 'ms', 'nl', 'no', 'pl', 'pt', 'ru', 'sv', 'sw', 'tr', 'zh'],
  chatterbox_turbo: ['en'],
  tada: ['en', 'ar', 'zh', 'de', 'es', 'fr', 'it', 'ja', 'pl', 'pt'],
  kokoro: ['en', 'es', 'fr', 'hi', 'it', 'pt', 'ja', 'zh'],
};

const isEngine = (engine: string): engine is Engine => (ENGINES as readonly string[]).includes(engine);

export function engineLanguages(engine: string): string[] {
  return isEngine(engine) ? ENGINE_LANGUAGES[engine] : QWEN_LANGUAGES;
}

export function getLanguageOptions(engine: string): LanguageOption[] {
  return engineLanguages(engine).map((value) => ({ value, label: LANGUAGE_NAMES[value] ?? value }));
}

/** The size a sized engine runs with: the form's, else its largest common one; none for the others. */
export function effectiveModelSize(engine: string, size: string | undefined | null): string | undefined {
  if (!SIZED_ENGINES.has(engine)) return undefined;
  if (size) return size;
  return engine === 'tada' ? '1B' : '1.7B';
}

/** The model picker's value for an engine and size. */
export function modelOptionValue(engine: string, size: string | undefined | null): string {
  const effective = effectiveModelSize(engine, size);
  return effective ? `${engine}:${effective}` : engine;
}

/** The backend's model name (model status list, download key) and the name shown in the download toast. */
export function modelNames(engine: string, size: string | undefined | null): { modelName: string; displayName: string } {
  const s = effectiveModelSize(engine, size);
  switch (engine) {
    case 'qwen':
      return { modelName: `qwen-tts-${s}`, displayName: `Qwen TTS ${s}` };
    case 'qwen_custom_voice':
      return { modelName: `qwen-custom-voice-${s}`, displayName: `Qwen CustomVoice ${s}` };
    case 'luxtts':
      return { modelName: 'luxtts', displayName: 'LuxTTS' };
    case 'chatterbox':
      return { modelName: 'chatterbox-tts', displayName: 'Chatterbox TTS' };
    case 'chatterbox_turbo':
      return { modelName: 'chatterbox-turbo', displayName: 'Chatterbox Turbo' };
    case 'tada':
      return s === '3B'
        ? { modelName: 'tada-3b-ml', displayName: 'TADA 3B Multilingual' }
        : { modelName: 'tada-1b', displayName: 'TADA 1B' };
    case 'kokoro':
      return { modelName: 'kokoro', displayName: 'Kokoro 82M' };
    default:
      return { modelName: engine, displayName: engine };
  }
}

export interface EngineChoice {
  engine: string;
  modelSize: string | undefined;
  language: string;
}

function keepOrFirst(language: string, engine: string): string {
  const list = engineLanguages(engine);
  return list.includes(language) ? language : (list[0] ?? 'en');
}

/** What the form holds after choosing a model option, given its current language. */
export function chooseModelOption(value: string, language: string): EngineChoice {
  const [engine, size] = value.split(':');
  if ((engine === 'qwen' || engine === 'qwen_custom_voice') && size) {
    return { engine, modelSize: size, language: keepOrFirst(language, engine) };
  }
  if (engine === 'tada' && size) {
    return { engine, modelSize: size, language: size === '1B' ? 'en' : keepOrFirst(language, engine) };
  }
  return {
    engine: value,
    modelSize: undefined,
    language: ENGLISH_ONLY_ENGINES.has(value) ? 'en' : keepOrFirst(language, value),
  };
}

/** The form's engine and size as a picker value, or the first option when they name none of the ten. */
export function repairModelChoice(current: EngineChoice): EngineChoice {
  const value = modelOptionValue(current.engine || 'qwen', current.modelSize);
  if (MODEL_OPTIONS.some((o) => o.value === value)) return current;
  return chooseModelOption(MODEL_OPTIONS[0].value, current.language);
}
