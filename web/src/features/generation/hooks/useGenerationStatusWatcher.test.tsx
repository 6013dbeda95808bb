import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient } from '@/lib/api/client';
import type { GenerationSettings } from '@/lib/api/types';
import { queryKeys } from '@/lib/query';
import { resetToastsForTest, useToast } from '@/hooks/use-toast';
import { useGenerationStore } from '@/stores/generationStore';
import { usePlayerStore } from '@/stores/playerStore';
import { FakeEventSource, installFakeEventSource } from '@/test/fakeEventSource';
import { useGenerationStatusWatcher } from './useGenerationStatusWatcher';

let client: QueryClient;
const store = () => useGenerationStore.getState();

function watch(settings?: Partial<GenerationSettings>) {
  client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  vi.spyOn(apiClient, 'getGenerationSettings').mockImplementation(() => new Promise(() => {}));
  if (settings) client.setQueryData(queryKeys.generationSettings(), settings);
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const refetch = vi.spyOn(client, 'refetchQueries');
  const hook = renderHook(() => ({ watcher: useGenerationStatusWatcher(), toasts: useToast().toasts }), { wrapper });
  return { hook, refetch };
}

const add = (id: string) => act(() => store().addPendingGeneration(id));
const stream = (id: string) => FakeEventSource.byUrl(`/generate/${id}/status`);

beforeEach(() => {
  installFakeEventSource();
  resetToastsForTest();
  useGenerationStore.setState({ pendingGenerationIds: new Set(), pendingStoryAdds: new Map() });
  usePlayerStore.getState().reset();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('generation status watcher', () => {
  it('keeps one stream per pending id and closes only the one that leaves', () => {
    watch();
    add('a');
    add('b');
    add('a');
    expect(FakeEventSource.open().map((s) => s.url.split('/').at(-2))).toEqual(['a', 'b']);
    act(() => store().removePendingGeneration('a'));
    expect(FakeEventSource.instances[0].closed).toBe(true);
    expect(stream('b').closed).toBe(false);
  });

  it('ignores unparsable data and unknown statuses', () => {
    watch();
    add('g');
    act(() => {
      stream('g').emit('garbage');
      stream('g').emit({ status: 'generating' });
    });
    expect(store().pendingGenerationIds.has('g')).toBe(true);
    expect(stream('g').closed).toBe(false);
  });

  it.each([
    { status: 'failed', error: 'model exploded', title: 'Generation failed', description: 'model exploded' },
    { status: 'failed', error: undefined, title: 'Generation failed', description: 'An error occurred during generation' },
    { status: 'not_found', error: 'gone', title: 'Generation not found', description: 'gone' },
  ])('$status ($error): stops tracking, forgets the story add, refetches history, toasts', ({ status, error, title, description }) => {
    const { hook, refetch } = watch();
    add('g');
    act(() => store().addPendingStoryAdd('g', 's1'));
    act(() => stream('g').emit({ status, error }));
    expect(store().pendingGenerationIds.size).toBe(0);
    expect(store().pendingStoryAdds.size).toBe(0);
    expect(FakeEventSource.instances[0].closed).toBe(true);
    expect(refetch).toHaveBeenCalledWith({ queryKey: ['history'] });
    expect(hook.result.current.toasts[0]).toMatchObject({ title, description, variant: 'destructive' });
  });

  it('a stream error stops tracking quietly but keeps the story the generation is for', () => {
    const { hook, refetch } = watch();
    add('g');
    act(() => store().addPendingStoryAdd('g', 's1'));
    act(() => stream('g').fail());
    expect(store().pendingGenerationIds.size).toBe(0);
    expect(store().pendingStoryAdds.get('g')).toBe('s1');
    expect(refetch).toHaveBeenCalledWith({ queryKey: ['history'] });
    expect(hook.result.current.toasts).toHaveLength(0);
    // Taken up again by the active-task poll, its completion still joins the story.
    const addItem = vi.spyOn(apiClient, 'addStoryItem').mockResolvedValue({} as never);
    add('g');
    act(() => stream('g').emit({ status: 'completed' }));
    expect(addItem).toHaveBeenCalledWith('s1', 'g');
  });

  it('a completion joins its story and says so with the duration', async () => {
    const addItem = vi.spyOn(apiClient, 'addStoryItem').mockResolvedValue({} as never);
    const { hook } = watch();
    add('g');
    act(() => store().addPendingStoryAdd('g', 's1'));
    act(() => stream('g').emit({ status: 'completed', duration: 2.5 }));
    expect(addItem).toHaveBeenCalledWith('s1', 'g');
    await waitFor(() =>
      expect(hook.result.current.toasts[0]).toMatchObject({
        title: 'Added to story',
        description: 'Audio generated (2.50s) and added to story',
      }),
    );
  });

  it('a failed story add leaves a destructive toast', async () => {
    vi.spyOn(apiClient, 'addStoryItem').mockRejectedValue(new Error('no'));
    const { hook } = watch();
    add('g');
    act(() => store().addPendingStoryAdd('g', 's1'));
    act(() => stream('g').emit({ status: 'completed' }));
    await waitFor(() =>
      expect(hook.result.current.toasts[0]).toMatchObject({
        title: 'Generation complete',
        description: 'Audio generated but failed to add to story',
        variant: 'destructive',
      }),
    );
  });

  it.each([
    { name: 'settings not loaded, idle player', settings: undefined, playing: false, source: undefined, plays: true },
    { name: 'autoplay off', settings: { autoplay_on_generate: false }, playing: false, source: undefined, plays: false },
    { name: 'player busy', settings: { autoplay_on_generate: true }, playing: true, source: undefined, plays: false },
    { name: 'asked by mcp', settings: undefined, playing: false, source: 'mcp', plays: false },
    { name: 'asked over rest', settings: undefined, playing: false, source: 'rest', plays: false },
    { name: 'asked from the app', settings: undefined, playing: false, source: 'app', plays: true },
  ])('autoplay on completion: $name → $plays', ({ settings, playing, source, plays }) => {
    watch(settings);
    usePlayerStore.setState({ isPlaying: playing, audioUrl: playing ? 'http://x/other' : null });
    add('g');
    act(() => stream('g').emit({ status: 'completed', source }));
    const s = usePlayerStore.getState();
    expect(s.audioId === 'g').toBe(plays);
    if (plays) expect(s).toMatchObject({ audioUrl: apiClient.getAudioUrl('g'), shouldAutoPlay: true, profileId: null });
  });

  it('closes every stream when the window goes', () => {
    const { hook } = watch();
    add('a');
    add('b');
    hook.unmount();
    expect(FakeEventSource.open()).toHaveLength(0);
  });
});
