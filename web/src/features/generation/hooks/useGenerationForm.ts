import { zodResolver } from '@hookform/resolvers/zod';
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useForm } from 'react-hook-form';
import { z } from 'zod';
import { apiClient } from '@/lib/api/client';
import i18n from '@/lib/i18n';
import type { EffectStep, GenerationSettings } from '@/lib/api/types';
import { ENGINES, LANGUAGE_CODES, MODEL_SIZES, modelNames } from '@/lib/engines';
import { invalidateAfter, queryKeys } from '@/lib/query';
import { toast } from '@/hooks/use-toast';
import { useModelDownloadToast } from '@/hooks/useModelDownloadToast';
import { useGenerationStore } from '@/stores/generationStore';
import { useUIStore } from '@/stores/uiStore';
import { MAX_INSTRUCT_LENGTH, MAX_TEXT_LENGTH, buildGenerationRequest, unsentText, type GenerationFormValues } from '../request';

const schema = z.object({
  text: z
    .string()
    .max(MAX_TEXT_LENGTH)
    .refine((text) => text.trim() !== '', { message: '' }),
  language: z.enum(LANGUAGE_CODES as [string, ...string[]]),
  seed: z.number().int().optional(),
  modelSize: z.enum(MODEL_SIZES).optional(),
  instruct: z.string().max(MAX_INSTRUCT_LENGTH).optional(),
  engine: z.enum(ENGINES).optional(),
  personality: z.boolean().optional(),
});

export interface GenerationFormOptions {
  defaultValues?: Partial<GenerationFormValues>;
  onSuccess?: (generationId: string) => void;
  getEffectsChain?: () => EffectStep[] | undefined;
}

export function useGenerationForm({ defaultValues, onSuccess, getEffectsChain }: GenerationFormOptions = {}) {
  const client = useQueryClient();
  const selectedEngine = useUIStore((s) => s.selectedEngine);
  const [download, setDownload] = useState<{ modelName: string; displayName: string } | null>(null);
  useModelDownloadToast({
    modelName: download?.modelName ?? '',
    displayName: download?.displayName ?? '',
    enabled: !!download,
  });

  const form = useForm<GenerationFormValues>({
    resolver: zodResolver(schema) as never,
    defaultValues: {
      text: '',
      language: 'en',
      modelSize: '1.7B',
      instruct: '',
      engine: selectedEngine || 'qwen',
      personality: false,
      ...defaultValues,
    },
  });

  const generate = useMutation({
    mutationFn: (body: Parameters<typeof apiClient.generateSpeech>[0]) => apiClient.generateSpeech(body),
    onSuccess: () => invalidateAfter.history(client),
  });

  const handleSubmit = async (values: GenerationFormValues, profileId: string | null | undefined) => {
    if (!profileId) {
      toast({
        title: i18n.t('screens.generate.noProfile'),
        description: i18n.t('screens.generate.noProfileDescription'),
        variant: 'destructive',
      });
      return;
    }
    const engine = values.engine || 'qwen';
    const names = modelNames(engine, values.modelSize);
    try {
      const status = await apiClient.getModelStatus();
      const entry = status.models.find((m) => m.model_name === names.modelName);
      if (entry && !entry.downloaded) setDownload(names);
    } catch (error) {
      console.error('Failed to check model status:', error);
    }
    try {
      const settings = client.getQueryData<GenerationSettings>(queryKeys.generationSettings());
      const body = buildGenerationRequest({ ...values, engine }, profileId, settings, getEffectsChain?.());
      const created = await generate.mutateAsync(body);
      useGenerationStore.getState().addPendingGeneration(created.id);
      // Only what was sent is cleared: keys that came while the request ran stay. The fields stay registered
      // through the reset, so a key that comes before the box is drawn again is not lost either.
      const now = form.getValues();
      form.reset(
        { ...now, text: unsentText(now.text, values.text), instruct: unsentText(now.instruct ?? '', values.instruct ?? ''), seed: undefined },
        { keepFieldsRef: true },
      );
      onSuccess?.(created.id);
    } catch (error) {
      toast({
        title: 'Generation failed',
        description: (error instanceof Error && error.message) || 'Failed to generate audio',
        variant: 'destructive',
      });
    } finally {
      setDownload(null);
    }
  };

  return { form, handleSubmit, isPending: generate.isPending };
}
