import { QueryClient, QueryObserver } from '@tanstack/react-query';
import { describe, expect, it, vi } from 'vitest';
import { invalidateAfter } from './invalidation';
import { queryKeys } from './keys';

const seeded = () => {
  // Every key has data; a refetch just answers the same again.
  const c = new QueryClient({ defaultOptions: { queries: { retry: false, queryFn: async () => ({}) } } });
  const keys = [
    queryKeys.profiles(),
    queryKeys.profile('p'),
    queryKeys.profileSamples('p'),
    queryKeys.profile('q'),
    queryKeys.history({ limit: 20, offset: 0 }),
    queryKeys.stories(),
    queryKeys.story('s'),
    queryKeys.story('t'),
    queryKeys.captures(),
    queryKeys.captureReadiness(),
    queryKeys.modelStatus(),
    queryKeys.activeTasks(),
    queryKeys.profileChannels(),
    queryKeys.profileChannels('p'),
    queryKeys.effectPresets(),
    queryKeys.effectPreset('e'),
    queryKeys.generateBoxPresets(),
    queryKeys.mcpBindings(),
    queryKeys.captureSettings(),
  ];
  for (const k of keys) c.setQueryData(k, {});
  return c;
};

const touched = (c: QueryClient) =>
  c
    .getQueryCache()
    .getAll()
    .filter((q) => q.state.isInvalidated || q.state.dataUpdateCount > 1) // marked stale, or already refetched
    .map((q) => q.queryKey.map((p) => (typeof p === 'object' ? '{…}' : p)).join('/'))
    .sort();

describe('invalidation matrix', () => {
  it.each<[string, (c: QueryClient) => Promise<unknown>, string[]]>([
    ['profile list change', (c) => invalidateAfter.profileListChange(c), ['profiles', 'profiles/p', 'profiles/p/samples', 'profiles/q']],
    ['profile edit', (c) => invalidateAfter.profileEdit(c, 'q'), ['profiles', 'profiles/p', 'profiles/p/samples', 'profiles/q']],
    ['sample added', (c) => invalidateAfter.sampleAdded(c, 'p'), ['profiles/p', 'profiles/p/samples']],
    ['history', (c) => invalidateAfter.history(c), ['history/{…}']],
    ['status stream ended', (c) => invalidateAfter.historyStreamEnded(c), ['history/{…}']],
    ['story created or deleted', (c) => invalidateAfter.storyListChange(c), ['stories', 'stories/s', 'stories/t']],
    ['story edited', (c) => invalidateAfter.storyEdit(c, 's'), ['stories', 'stories/s', 'stories/t']],
    ['readiness download', (c) => invalidateAfter.readinessDownloadStarted(c), ['activeTasks', 'capture-readiness', 'modelStatus']],
    ['download failed', (c) => invalidateAfter.modelDownloadFailed(c), ['activeTasks']],
    ['tasks cleared', (c) => invalidateAfter.tasksCleared(c), ['activeTasks', 'modelStatus']],
    ['channels', (c) => invalidateAfter.profileChannels(c), ['profile-channels', 'profile-channels/p']],
    ['preset saved', (c) => invalidateAfter.effectPresets(c), ['effect-presets']],
    ['preset edited', (c) => invalidateAfter.effectPresetEdit(c, 'e'), ['effect-preset/e', 'effect-presets']],
    ['binding added', (c) => invalidateAfter.mcpBindings(c), ['settings/mcp/bindings']],
    // The backend's change stream: a finished or deleted generation also changes the voices' counts and stories.
    [
      'server changed generations',
      (c) => invalidateAfter.serverChanged(c, ['generations']),
      ['activeTasks', 'history/{…}', 'profiles', 'profiles/p', 'profiles/p/samples', 'profiles/q', 'stories', 'stories/s', 'stories/t'],
    ],
    ['server changed captures and mcp', (c) => invalidateAfter.serverChanged(c, ['captures', 'mcp']), ['captures', 'settings/mcp/bindings']],
    [
      'server changed effects',
      (c) => invalidateAfter.serverChanged(c, ['effects']),
      ['effect-preset/e', 'effect-presets'], // not the generate box's list, which follows its stale time
    ],
    // Downloads and deleted models: what is installed, what runs and whether dictation has its models.
    ['server changed models', (c) => invalidateAfter.serverChanged(c, ['models']), ['activeTasks', 'capture-readiness', 'modelStatus']],
    // The settings records follow this page's own writes; only the readiness that depends on them is asked again.
    ['server changed settings', (c) => invalidateAfter.serverChanged(c, ['settings']), ['capture-readiness']],
    ['server changed a kind this page does not show', (c) => invalidateAfter.serverChanged(c, ['x']), []],
  ])('%s', async (_name, run, expected) => {
    const c = seeded();
    await run(c);
    expect(touched(c)).toEqual(expected.sort());
  });
});

describe('history after a status stream ends', () => {
  it('refetches pages that no screen shows, where an invalidation would only mark them stale', async () => {
    const c = seeded();
    await invalidateAfter.historyStreamEnded(c);
    const [page] = c.getQueryCache().findAll({ queryKey: queryKeys.history() });
    expect(page.state.dataUpdateCount).toBe(2);
    const [profiles] = c.getQueryCache().findAll({ queryKey: queryKeys.profiles(), exact: true });
    await invalidateAfter.profileListChange(c);
    expect(profiles.state.dataUpdateCount).toBe(1);
  });
});

describe('an entry under two of the keys', () => {
  it('is fetched once, not fetched, cancelled and fetched again', async () => {
    const fetched: string[] = [];
    const c = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const observe = (queryKey: readonly unknown[]) =>
      new QueryObserver(c, {
        queryKey,
        queryFn: async () => {
          fetched.push(queryKey.join('/'));
          return {};
        },
      }).subscribe(() => {});
    const stop = [observe(queryKeys.stories()), observe(queryKeys.story('s'))];
    await vi.waitFor(() => expect(c.getQueryCache().getAll().map((q) => q.state.status)).toEqual(['success', 'success']));
    fetched.length = 0;
    await invalidateAfter.storyEdit(c, 's');
    expect(fetched.sort()).toEqual(['stories', 'stories/s']);
    stop.forEach((unsubscribe) => unsubscribe());
  });
});
