import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { apiClient } from '@/lib/api/client';
import type { StoryInput } from '@/lib/api/types';
import { historyQuery, invalidateAfter, storiesQuery, storyQuery } from '@/lib/query';
import { useGenerationStore } from '@/stores/generationStore';

export function useStories() {
  return useQuery(storiesQuery());
}

/** The selected story with its clips; nothing is fetched while no id is given. */
export function useStory(id: string | null | undefined, enabled = true) {
  const options = storyQuery(id);
  return useQuery({ ...options, enabled: options.enabled !== false && enabled });
}

/** Everything the add menu offers is picked from the unfiltered history. */
export function useHistoryPickList() {
  return useQuery(historyQuery({}));
}

export function useCreateStory() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (data: StoryInput) => apiClient.createStory(data),
    onSuccess: () => invalidateAfter.storyListChange(client),
  });
}

export function useUpdateStory() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ id, data }: { id: string; data: StoryInput }) => apiClient.updateStory(id, data),
    onSuccess: (_r, { id }) => invalidateAfter.storyEdit(client, id),
  });
}

export function useDeleteStory() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => apiClient.deleteStory(id),
    onSuccess: () => invalidateAfter.storyListChange(client),
  });
}

/**
 * One change of a story's clips. Nothing is changed in the cache beforehand: the story is refetched
 * after the backend answers, and the clips move to wherever it put them.
 */
function useStoryEdit<V>(storyId: string, send: (storyId: string, vars: V) => Promise<unknown>) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (vars: V) => send(storyId, vars),
    onSuccess: () => invalidateAfter.storyEdit(client, storyId),
  });
}

export function useStoryEdits(storyId: string) {
  return {
    add: useStoryEdit(storyId, (id, generationId: string) => apiClient.addStoryItem(id, generationId)),
    remove: useStoryEdit(storyId, (id, itemId: string) => apiClient.removeStoryItem(id, itemId)),
    reorder: useStoryEdit(storyId, (id, generationIds: string[]) => apiClient.reorderStoryItems(id, generationIds)),
    move: useStoryEdit(storyId, (id, v: { itemId: string; startTimeMs: number; track: number }) =>
      apiClient.moveStoryItem(id, v.itemId, v.startTimeMs, v.track),
    ),
    trim: useStoryEdit(storyId, (id, v: { itemId: string; trimStartMs: number; trimEndMs: number }) =>
      apiClient.trimStoryItem(id, v.itemId, v.trimStartMs, v.trimEndMs),
    ),
    split: useStoryEdit(storyId, (id, v: { itemId: string; splitTimeMs: number }) =>
      apiClient.splitStoryItem(id, v.itemId, v.splitTimeMs),
    ),
    duplicate: useStoryEdit(storyId, (id, itemId: string) => apiClient.duplicateStoryItem(id, itemId)),
    volume: useStoryEdit(storyId, (id, v: { itemId: string; volume: number }) =>
      apiClient.updateStoryItemVolume(id, v.itemId, v.volume),
    ),
    version: useStoryEdit(storyId, (id, v: { itemId: string; versionId: string }) =>
      apiClient.setStoryItemVersion(id, v.itemId, v.versionId),
    ),
  };
}

/** Regenerating changes only the generation: its status is watched, and nothing is invalidated here. */
export function useRegenerate() {
  return useMutation({
    mutationFn: (generationId: string) => apiClient.regenerateGeneration(generationId),
    onSuccess: (_r, generationId) => useGenerationStore.getState().addPendingGeneration(generationId),
  });
}
