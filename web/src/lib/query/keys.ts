import type { HistoryQuery } from '@/lib/api/types';

/** Every cache key of the page in one place; prefixes matter, so (profiles) reaches (profiles, id, samples). */
export const queryKeys = {
  profiles: () => ['profiles'] as const,
  profile: (id: string) => ['profiles', id] as const,
  profileSamples: (id: string) => ['profiles', id, 'samples'] as const,
  presetVoices: (engine: string) => ['presetVoices', engine] as const,
  history: (params?: HistoryQuery) => (params ? (['history', params] as const) : (['history'] as const)),
  stories: () => ['stories'] as const,
  story: (id: string) => ['stories', id] as const,
  /** Under (stories), so that every story change refreshes it too. */
  storiesUsing: (generationId: string) => ['stories', { usingGeneration: generationId }] as const,
  captures: () => ['captures'] as const,
  captureReadiness: () => ['capture-readiness'] as const,
  captureSettings: () => ['settings', 'captures'] as const,
  generationSettings: () => ['settings', 'generation'] as const,
  mcpBindings: () => ['settings', 'mcp', 'bindings'] as const,
  availableEffects: () => ['available-effects'] as const,
  effectPresets: () => ['effect-presets'] as const,
  effectPreset: (id: string) => ['effect-preset', id] as const,
  generateBoxPresets: () => ['effectPresets'] as const,
  channels: () => ['channels'] as const,
  profileChannels: (profileId?: string) =>
    profileId === undefined ? (['profile-channels'] as const) : (['profile-channels', profileId] as const),
  modelStatus: () => ['modelStatus'] as const,
  modelsCacheDir: () => ['modelsCacheDir'] as const,
  activeTasks: () => ['activeTasks'] as const,
  hfModelInfo: (repoId: string) => ['hfModelInfo', repoId] as const,
  serverHealth: (serverUrl: string) => ['server', 'health', serverUrl] as const,
  cudaStatus: (serverUrl: string) => ['cuda-status', serverUrl] as const,
};
