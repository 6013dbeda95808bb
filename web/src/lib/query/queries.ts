import { queryOptions, type QueryClient } from '@tanstack/react-query';
import { apiClient } from '@/lib/api/client';
import type { ActiveTasks, CaptureReadiness, EffectPreset, HistoryQuery, VoiceProfile } from '@/lib/api/types';
import { queryKeys } from './keys';

// Query definitions with their refresh rules; screens use them as they are or spread extra options.
//
// Nothing polls at rest: what others change reaches the page through the backend's change stream (serverChanges.ts,
// the "models" kind for downloads and deleted models, "mcp" for agents), and a query asks again every second or
// few only while something it shows is running (a download). Each poll wakes the web view and the backend, and
// keeps a connection open that the backend watches, for an answer that had not changed.

/** How often a list with a download running in it is asked again. */
export const RUNNING_POLL_MS = 1000;
export const RUNNING_STATUS_POLL_MS = 5000;

export const profilesQuery = () => queryOptions({ queryKey: queryKeys.profiles(), queryFn: () => apiClient.listProfiles() });

/**
 * One profile. Given the page's query client, a screen that opens on a profile shows the record of the voice list
 * at once (as old as that list) while its own copy is fetched, instead of an empty form.
 */
export const profileQuery = (id: string | null | undefined, seedFrom?: QueryClient) =>
  queryOptions({
    queryKey: queryKeys.profile(id ?? ''),
    queryFn: () => apiClient.getProfile(id as string),
    enabled: !!id,
    initialData: () => (seedFrom && id ? seedFrom.getQueryData<VoiceProfile[]>(queryKeys.profiles())?.find((p) => p.id === id) : undefined),
    initialDataUpdatedAt: () => seedFrom?.getQueryState(queryKeys.profiles())?.dataUpdatedAt,
  });

/** A profile's samples; given the page's query client, a voice the list counts no samples of starts with none. */
export const profileSamplesQuery = (id: string | null | undefined, seedFrom?: QueryClient) =>
  queryOptions({
    queryKey: queryKeys.profileSamples(id ?? ''),
    queryFn: () => apiClient.listProfileSamples(id as string),
    enabled: !!id,
    initialData: () => {
      const listed = seedFrom && id ? seedFrom.getQueryData<VoiceProfile[]>(queryKeys.profiles())?.find((p) => p.id === id) : undefined;
      return listed?.sample_count === 0 ? [] : undefined;
    },
    initialDataUpdatedAt: () => seedFrom?.getQueryState(queryKeys.profiles())?.dataUpdatedAt,
  });

export const presetVoicesQuery = (engine: string, enabled: boolean) =>
  queryOptions({
    queryKey: queryKeys.presetVoices(engine),
    queryFn: () => apiClient.listPresetVoices(engine),
    enabled,
  });

export const historyQuery = (params: HistoryQuery) =>
  queryOptions({ queryKey: queryKeys.history(params), queryFn: () => apiClient.listHistory(params) });

export const storiesQuery = () => queryOptions({ queryKey: queryKeys.stories(), queryFn: () => apiClient.listStories() });

export const storiesUsingQuery = (generationId: string | null | undefined) =>
  queryOptions({
    queryKey: queryKeys.storiesUsing(generationId ?? ''),
    queryFn: () => apiClient.listStories(generationId as string),
    enabled: !!generationId,
    // Asked when a delete is confirmed: what the dialog says must be true now, not five minutes ago.
    staleTime: 0,
  });

export const storyQuery = (id: string | null | undefined) =>
  queryOptions({ queryKey: queryKeys.story(id ?? ''), queryFn: () => apiClient.getStory(id as string), enabled: !!id });

export const capturesQuery = () =>
  queryOptions({ queryKey: queryKeys.captures(), queryFn: () => apiClient.listCaptures(200, 0) });

export function readinessComplete(data: CaptureReadiness | undefined): boolean {
  return data?.stt?.ready === true && data?.llm?.ready === true;
}

/** Whether dictation's models are there; a download beginning or ending, a deleted model or a changed choice of model
 * (the "models" and "settings" kinds of the change stream) asks again. */
export const captureReadinessQuery = () =>
  queryOptions({
    queryKey: queryKeys.captureReadiness(),
    queryFn: () => apiClient.getCaptureReadiness(),
    refetchOnWindowFocus: (q) => !readinessComplete(q.state.data),
  });

export const captureSettingsQuery = () =>
  queryOptions({ queryKey: queryKeys.captureSettings(), queryFn: () => apiClient.getCaptureSettings(), staleTime: Infinity });

export const generationSettingsQuery = () =>
  queryOptions({
    queryKey: queryKeys.generationSettings(),
    queryFn: () => apiClient.getGenerationSettings(),
    staleTime: Infinity,
  });

/** The agents' bindings and the agents seen without one; refreshed by the "mcp" kind when an agent calls. */
export const mcpBindingsQuery = () =>
  queryOptions({ queryKey: queryKeys.mcpBindings(), queryFn: () => apiClient.listMCPBindings() });

export const availableEffectsQuery = () =>
  queryOptions({ queryKey: queryKeys.availableEffects(), queryFn: () => apiClient.getAvailableEffects(), staleTime: Infinity });

export const effectPresetsQuery = () =>
  queryOptions({ queryKey: queryKeys.effectPresets(), queryFn: () => apiClient.listEffectPresets(), staleTime: 30_000 });

export const effectPresetQuery = (id: string | null | undefined) =>
  queryOptions({
    queryKey: queryKeys.effectPreset(id ?? ''),
    queryFn: async (): Promise<EffectPreset | null> =>
      (await apiClient.listEffectPresets()).find((p) => p.id === id) ?? null,
    enabled: !!id,
    staleTime: 30_000,
  });

export const generateBoxPresetsQuery = () =>
  queryOptions({ queryKey: queryKeys.generateBoxPresets(), queryFn: () => apiClient.listEffectPresets() });

export const channelsQuery = (enabled = true) =>
  queryOptions({ queryKey: queryKeys.channels(), queryFn: () => apiClient.listChannels(), enabled });

export const profileChannelsQuery = (profileId: string | null | undefined) =>
  queryOptions({
    queryKey: queryKeys.profileChannels(profileId ?? ''),
    queryFn: async () => (profileId ? apiClient.getProfileChannels(profileId) : { channel_ids: [] as string[] }),
    enabled: !!profileId,
  });

/** Channel links of every profile, for the Voices table; a profile whose request fails gets none. */
export const allProfileChannelsQuery = (profileIds: string[] | undefined) =>
  queryOptions({
    queryKey: queryKeys.profileChannels(),
    queryFn: async () => {
      const map: Record<string, string[]> = {};
      for (const id of profileIds ?? []) {
        try {
          map[id] = (await apiClient.getProfileChannels(id)).channel_ids;
        } catch {
          map[id] = [];
        }
      }
      return map;
    },
    enabled: profileIds !== undefined,
  });

export const modelStatusQuery = () =>
  queryOptions({
    queryKey: queryKeys.modelStatus(),
    queryFn: () => apiClient.getModelStatus(),
    refetchInterval: (q) => (q.state.data?.models?.some((m) => m.downloading) ? RUNNING_STATUS_POLL_MS : false),
  });

export const modelsCacheDirQuery = () =>
  queryOptions({ queryKey: queryKeys.modelsCacheDir(), queryFn: () => apiClient.getModelsCacheDir(), staleTime: 300_000 });

export function anyDownloadRunning(data: ActiveTasks | undefined): boolean {
  return !!data?.downloads?.some((d) => d.status === 'downloading');
}

export const activeTasksQuery = () =>
  queryOptions({
    queryKey: queryKeys.activeTasks(),
    queryFn: () => apiClient.getActiveTasks(),
    refetchInterval: (q) => (anyDownloadRunning(q.state.data) ? RUNNING_POLL_MS : false),
  });

export const serverHealthQuery = (serverUrl: string) =>
  queryOptions({
    queryKey: queryKeys.serverHealth(serverUrl),
    queryFn: () => apiClient.getHealth(),
    refetchInterval: 30_000,
    retry: 1,
  });

export const cudaStatusQuery = (serverUrl: string, healthKnown: boolean) =>
  queryOptions({
    queryKey: queryKeys.cudaStatus(serverUrl),
    queryFn: () => apiClient.getCudaStatus(),
    enabled: healthKnown,
    retry: 1,
    // A download of the GPU build runs in the backend; nothing else changes this answer while the server runs.
    refetchInterval: (q) => (q.state.data?.downloading ? RUNNING_STATUS_POLL_MS : false),
  });
