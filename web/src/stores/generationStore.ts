import { create } from 'zustand';

/** Generations whose completion the main window waits for, and the story each is to join when done. */
export interface GenerationState {
  pendingGenerationIds: Set<string>;
  pendingStoryAdds: Map<string, string>;
  addPendingGeneration: (id: string) => void;
  removePendingGeneration: (id: string) => void;
  addPendingStoryAdd: (generationId: string, storyId: string) => void;
  /** Returns the story the generation was to join, and forgets it. */
  removePendingStoryAdd: (generationId: string) => string | undefined;
}

export const useGenerationStore = create<GenerationState>()((set, get) => ({
  pendingGenerationIds: new Set(),
  pendingStoryAdds: new Map(),
  addPendingGeneration: (id) =>
    set((s) => (s.pendingGenerationIds.has(id) ? s : { pendingGenerationIds: new Set(s.pendingGenerationIds).add(id) })),
  removePendingGeneration: (id) =>
    set((s) => {
      if (!s.pendingGenerationIds.has(id)) return s;
      const next = new Set(s.pendingGenerationIds);
      next.delete(id);
      return { pendingGenerationIds: next };
    }),
  addPendingStoryAdd: (generationId, storyId) =>
    set((s) => ({ pendingStoryAdds: new Map(s.pendingStoryAdds).set(generationId, storyId) })),
  removePendingStoryAdd: (generationId) => {
    const storyId = get().pendingStoryAdds.get(generationId);
    if (storyId !== undefined) {
      const next = new Map(get().pendingStoryAdds);
      next.delete(generationId);
      set({ pendingStoryAdds: next });
    }
    return storyId;
  },
}));
