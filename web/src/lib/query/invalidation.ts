import { matchQuery, type QueryClient } from '@tanstack/react-query';
import { queryKeys } from './keys';

// Which change refreshes which cached keys, in one place, so every screen refreshes the same way.
// "Invalidate" marks matching keys stale and refetches those in use; `refetchType: 'all'` also
// refetches the unused ones.

// All the keys in one pass over the cache: a query under two of them (a list and one of its entries) is
// refetched once, where a second invalidation would cancel the first one's request and send another.
const inv = (c: QueryClient, ...keys: (readonly unknown[])[]) =>
  c.invalidateQueries({ predicate: (query) => keys.some((queryKey) => matchQuery({ queryKey }, query)) });

// What each kind named by the backend's change stream reaches. A finished or deleted generation changes the voices'
// generation counts and the stories that hold it, so (generations) reaches those lists as well. The generate box's
// own preset list stays out: it follows the stale time; so do the settings records, which this page changes
// optimistically and whose refetch in between could show an older value for a moment.
const changedKindKeys: Record<string, (readonly unknown[])[]> = {
  profiles: [queryKeys.profiles()],
  // The running tasks too: a generation started elsewhere is taken up by the page (useActiveTaskWatcher).
  generations: [queryKeys.history(), queryKeys.profiles(), queryKeys.stories(), queryKeys.activeTasks()],
  stories: [queryKeys.stories()],
  captures: [queryKeys.captures()],
  channels: [queryKeys.channels(), queryKeys.profileChannels()],
  effects: [queryKeys.effectPresets(), ['effect-preset']],
  mcp: [queryKeys.mcpBindings()],
  // A download began or ended, a model was deleted or the models moved: what is installed, what runs, and whether
  // dictation has its models.
  models: [queryKeys.modelStatus(), queryKeys.activeTasks(), queryKeys.captureReadiness()],
  // Only readiness: the settings records themselves are left to this page's own optimistic writes (see above).
  settings: [queryKeys.captureReadiness()],
};

/** Every kind the change stream can name that some cached key depends on. */
export const CHANGE_KINDS = Object.keys(changedKindKeys);

export const invalidateAfter = {
  /** createProfile, deleteProfile, importProfile, deleteProfileSample */
  profileListChange: (c: QueryClient) => inv(c, queryKeys.profiles()),

  /** updateProfile, uploadAvatar, deleteAvatar */
  profileEdit: (c: QueryClient, id: string) => inv(c, queryKeys.profiles(), queryKeys.profile(id)),

  /** addProfileSample */
  sampleAdded: (c: QueryClient, profileId: string) =>
    inv(c, queryKeys.profileSamples(profileId), queryKeys.profile(profileId)),

  /** updateProfileSample, with the profile id of its answer */
  sampleUpdated: (c: QueryClient, profileId: string) =>
    inv(c, queryKeys.profileSamples(profileId), queryKeys.profile(profileId), queryKeys.profiles()),

  /** generateSpeech from the generate box; the history list's own changes; cancelGeneration */
  history: (c: QueryClient) => inv(c, queryKeys.history()),

  /** a status stream ended (completed, failed, not_found) or failed: unused history pages must not keep the old state */
  historyStreamEnded: (c: QueryClient) => c.refetchQueries({ queryKey: queryKeys.history() }),

  /** createStory, deleteStory */
  storyListChange: (c: QueryClient) => inv(c, queryKeys.stories()),

  /** updateStory and every change of a story's items, also a finished generation joining a story */
  storyEdit: (c: QueryClient, storyId: string) => inv(c, queryKeys.stories(), queryKeys.story(storyId)),

  /** refineCapture, deleteCapture, capture:updated */
  captures: (c: QueryClient) => inv(c, queryKeys.captures()),

  /** triggerModelDownload from the readiness panel */
  readinessDownloadStarted: (c: QueryClient) =>
    inv(c, queryKeys.activeTasks(), queryKeys.modelStatus(), queryKeys.captureReadiness()),

  /** a model left the readiness panel's list of running downloads */
  readinessDownloadEnded: (c: QueryClient) => inv(c, queryKeys.captureReadiness(), queryKeys.modelStatus()),

  /** triggerModelDownload from the Models page; a tracked download completed */
  modelDownloadProgressed: (c: QueryClient) => inv(c, queryKeys.modelStatus(), queryKeys.activeTasks()),

  /** a tracked download failed */
  modelDownloadFailed: (c: QueryClient) => inv(c, queryKeys.activeTasks()),

  /** cancelDownload, clearAllTasks: both lists, also where no screen shows them, one after the other */
  tasksCleared: async (c: QueryClient) => {
    await c.invalidateQueries({ queryKey: queryKeys.modelStatus(), refetchType: 'all' });
    await c.invalidateQueries({ queryKey: queryKeys.activeTasks(), refetchType: 'all' });
  },

  /** deleteModel, unloadModel */
  modelRemoved: async (c: QueryClient) => {
    await c.invalidateQueries({ queryKey: queryKeys.modelStatus(), refetchType: 'all' });
    await c.refetchQueries({ queryKey: queryKeys.modelStatus() });
  },

  /** models folder moved or reset, GPU backend switched: the server behind every answer changed */
  everything: (c: QueryClient) => c.invalidateQueries(),

  /** setProfileChannels: reaches both the Voices table's map and the player bar's per-profile entry */
  profileChannels: (c: QueryClient) => inv(c, queryKeys.profileChannels()),

  /** createEffectPreset, deleteEffectPreset (the generate box's own list is left to go stale) */
  effectPresets: (c: QueryClient) => inv(c, queryKeys.effectPresets()),

  /** updateEffectPreset */
  effectPresetEdit: (c: QueryClient, id: string) => inv(c, queryKeys.effectPresets(), queryKeys.effectPreset(id)),

  /** upsertMCPBinding */
  mcpBindings: (c: QueryClient) => inv(c, queryKeys.mcpBindings()),

  /** the backend's change stream named these kinds (made by anyone: this page, another window, the API, agents) */
  serverChanged: (c: QueryClient, kinds: Iterable<string>) => {
    const keys = [...kinds].flatMap((k) => changedKindKeys[k] ?? []);
    return keys.length ? inv(c, ...keys) : Promise.resolve();
  },
};
