import { z } from 'zod';
import { LANGUAGE_CODES } from '@/lib/engines';

export const AVATAR_MAX_BYTES = 5 * 1024 * 1024;

export const DEFAULT_ENGINE_OPTIONS = [
  { value: 'qwen', label: 'Qwen3-TTS' },
  { value: 'qwen_custom_voice', label: 'Qwen CustomVoice' },
  { value: 'luxtts', label: 'LuxTTS' },
  { value: 'chatterbox', label: 'Chatterbox' },
  { value: 'chatterbox_turbo', label: 'Chatterbox Turbo' },
  { value: 'tada', label: 'TADA' },
  { value: 'kokoro', label: 'Kokoro 82M' },
] as const;
export const BUILTIN_ENGINES = [
  { value: 'kokoro', label: 'Kokoro 82M' },
  { value: 'qwen_custom_voice', label: 'Qwen CustomVoice' },
] as const;
export const PRESET_ONLY = new Set(['kokoro', 'qwen_custom_voice']);
export const NO_PREFERENCE = '__none__';

/** The engines a profile may prefer: a cloned voice cannot prefer an engine that only has built-in voices. */
export function defaultEngineChoices(isClone: boolean) {
  return DEFAULT_ENGINE_OPTIONS.filter((o) => !isClone || !PRESET_ONLY.has(o.value));
}

export function buildSchema(t: (key: string) => string) {
  return z
    .object({
      name: z.string().min(1, t('profileForm.validation.nameRequired')).max(100),
      description: z.string().max(500),
      language: z.enum(LANGUAGE_CODES as [string, ...string[]]),
      personality: z.string().max(2000),
      sampleFile: z.instanceof(File).nullable(),
      referenceText: z.string().max(1000),
      avatarFile: z.instanceof(File).nullable(),
    })
    .superRefine((values, ctx) => {
      if (values.sampleFile && values.referenceText.trim() === '') {
        ctx.addIssue({ code: 'custom', path: ['referenceText'], message: t('profileForm.validation.referenceRequired') });
      }
    });
}

export type FormValues = z.infer<ReturnType<typeof buildSchema>>;

export const DEFAULTS: FormValues = {
  name: '',
  description: '',
  language: 'en',
  personality: '',
  sampleFile: null,
  referenceText: '',
  avatarFile: null,
};

export const errorText = (error: unknown) => (error instanceof Error && error.message ? error.message : '');
