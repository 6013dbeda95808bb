import { useMutation, useQuery, useQueryClient, type QueryClient, type QueryKey } from '@tanstack/react-query';
import { apiClient } from '@/lib/api/client';
import type { CaptureSettings, GenerationSettings, McpBinding, McpBindingInput } from '@/lib/api/types';
import { useServerStore } from '@/stores/serverStore';
import { queryKeys } from './keys';
import { removeMcpBinding } from './cacheWrites';
import { invalidateAfter } from './invalidation';
import { captureSettingsQuery, generationSettingsQuery, mcpBindingsQuery, serverHealthQuery } from './queries';

/**
 * Shows a settings change at once, sends only the changed fields, puts the old record back if the
 * server refuses, and takes the server's whole record as the truth once it answers.
 */
export async function optimisticSettingsUpdate<S extends object>(
  client: QueryClient,
  key: QueryKey,
  patch: Partial<S>,
  send: (patch: Partial<S>) => Promise<S>,
): Promise<S> {
  await client.cancelQueries({ queryKey: key });
  const previous = client.getQueryData<S>(key);
  if (previous) client.setQueryData<S>(key, { ...previous, ...patch });
  try {
    const answer = await send(patch);
    client.setQueryData<S>(key, answer);
    return answer;
  } catch (e) {
    if (previous) client.setQueryData<S>(key, previous);
    throw e;
  }
}

export async function updateCaptureSettings(client: QueryClient, patch: Partial<CaptureSettings>) {
  try {
    return await optimisticSettingsUpdate(client, queryKeys.captureSettings(), patch, (p) =>
      apiClient.updateCaptureSettings(p),
    );
  } finally {
    // Switching a model changes what is downloaded, so readiness must be asked again.
    if ('stt_model' in patch || 'llm_model' in patch) {
      void client.invalidateQueries({ queryKey: queryKeys.captureReadiness() });
    }
  }
}

export function updateGenerationSettings(client: QueryClient, patch: Partial<GenerationSettings>) {
  return optimisticSettingsUpdate(client, queryKeys.generationSettings(), patch, (p) =>
    apiClient.updateGenerationSettings(p),
  );
}

export function useCaptureSettings() {
  const client = useQueryClient();
  const query = useQuery(captureSettingsQuery());
  const mutation = useMutation({ mutationFn: (patch: Partial<CaptureSettings>) => updateCaptureSettings(client, patch) });
  return { settings: query.data, isLoading: query.isLoading, update: mutation.mutate, error: mutation.error };
}

export function useGenerationSettings() {
  const client = useQueryClient();
  const query = useQuery(generationSettingsQuery());
  const mutation = useMutation({
    mutationFn: (patch: Partial<GenerationSettings>) => updateGenerationSettings(client, patch),
  });
  return { settings: query.data, isLoading: query.isLoading, update: mutation.mutate, error: mutation.error };
}

export function useServerHealth() {
  const serverUrl = useServerStore((s) => s.serverUrl);
  return useQuery(serverHealthQuery(serverUrl));
}

const NO_BINDINGS: McpBinding[] = [];

/** Per-agent voice bindings: the cached list, an upsert (fire-and-forget or awaited) and an optimistic remove. */
export function useMcpBindings() {
  const client = useQueryClient();
  const query = useQuery(mcpBindingsQuery());
  const upsertMutation = useMutation({
    mutationFn: (binding: McpBindingInput) => apiClient.upsertMCPBinding(binding),
    onSuccess: () => invalidateAfter.mcpBindings(client),
  });
  const removeMutation = useMutation({ mutationFn: (clientId: string) => removeMcpBinding(client, clientId) });
  return {
    bindings: query.data?.items ?? NO_BINDINGS,
    isLoading: query.isLoading,
    upsert: (binding: McpBindingInput): void => upsertMutation.mutate(binding),
    upsertAsync: async (binding: McpBindingInput): Promise<void> => {
      await upsertMutation.mutateAsync(binding);
    },
    remove: (clientId: string): void => removeMutation.mutate(clientId),
  };
}
