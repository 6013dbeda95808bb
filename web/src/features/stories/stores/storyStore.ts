import { create } from 'zustand';
import type { StoryItem } from '@/lib/api/types';
import { EDITOR_DEFAULT_HEIGHT, EDITOR_MAX_HEIGHT, EDITOR_MIN_HEIGHT } from '../lib/editorHeight';

/** Selection, editor height and the playhead of the one story that can play at a time. In memory only. */
export interface StoryState {
  selectedStoryId: string | null;
  selectedClipId: string | null;
  trackEditorHeight: number;
  isPlaying: boolean;
  currentTimeMs: number;
  totalDurationMs: number;
  /** The story the playhead belongs to. */
  playbackStoryId: string | null;
  /** Snapshot of the clips being played. */
  playbackItems: StoryItem[] | null;
  /** Audio-clock time (s) paired with playbackStartStoryTime; cleared whenever the position jumps. */
  playbackStartContextTime: number | null;
  playbackStartStoryTime: number | null;

  setSelectedStoryId: (id: string | null) => void;
  setSelectedClipId: (id: string | null) => void;
  setTrackEditorHeight: (px: number) => void;
  play: (storyId: string, items: StoryItem[]) => void;
  pause: () => void;
  stop: () => void;
  seek: (ms: number) => void;
  setPlaybackTiming: (contextTime: number, storyTimeMs: number) => void;
  setActiveStory: (storyId: string, items: StoryItem[], totalMs: number) => void;
  /** The active story's clips changed while it is not playing: its end follows them, the playhead stays. */
  refreshActiveStory: (storyId: string, items: StoryItem[], totalMs: number) => void;
}

const noAnchors = { playbackStartContextTime: null, playbackStartStoryTime: null } as const;

export const useStoryStore = create<StoryState>((set, get) => ({
  selectedStoryId: null,
  selectedClipId: null,
  trackEditorHeight: EDITOR_DEFAULT_HEIGHT,
  isPlaying: false,
  currentTimeMs: 0,
  totalDurationMs: 0,
  playbackStoryId: null,
  playbackItems: null,
  ...noAnchors,

  setSelectedStoryId: (id) => set({ selectedStoryId: id }),
  setSelectedClipId: (id) => set({ selectedClipId: id }),
  setTrackEditorHeight: (px) => {
    // A non-number would leave the editor without a height at all.
    if (!Number.isFinite(px)) return;
    set({ trackEditorHeight: Math.min(Math.max(px, EDITOR_MIN_HEIGHT), EDITOR_MAX_HEIGHT) });
  },

  play: (storyId, items) => {
    const { playbackStoryId, currentTimeMs } = get();
    let maxEnd = 0;
    let minStart = Infinity;
    for (const item of items) {
      maxEnd = Math.max(maxEnd, item.start_time_ms + item.duration * 1000);
      minStart = Math.min(minStart, item.start_time_ms);
    }
    const resuming = playbackStoryId === storyId && currentTimeMs > 0;
    const startMs = resuming ? currentTimeMs : Math.min(minStart, 0);
    console.log('[StoryStore] Play called:', {
      storyId,
      itemCount: items.length,
      items,
      maxEnd,
      minStart: Number.isFinite(minStart) ? minStart : null,
      startMs,
      resuming,
    });
    set({
      isPlaying: true,
      playbackStoryId: storyId,
      playbackItems: items,
      totalDurationMs: maxEnd,
      currentTimeMs: startMs,
      ...noAnchors,
    });
  },

  pause: () => set({ isPlaying: false }),

  stop: () =>
    set({
      isPlaying: false,
      currentTimeMs: 0,
      playbackStoryId: null,
      playbackItems: null,
      totalDurationMs: 0,
      ...noAnchors,
    }),

  seek: (ms) => {
    const total = get().totalDurationMs;
    const target = Number.isFinite(ms) ? ms : 0;
    set({ currentTimeMs: Math.min(Math.max(target, 0), total), ...noAnchors });
  },

  setPlaybackTiming: (contextTime, storyTimeMs) =>
    set({ playbackStartContextTime: contextTime, playbackStartStoryTime: storyTimeMs }),

  setActiveStory: (storyId, items, totalMs) => {
    if (get().playbackStoryId === storyId) return;
    set({
      playbackStoryId: storyId,
      playbackItems: items,
      totalDurationMs: totalMs,
      currentTimeMs: 0,
      isPlaying: false,
    });
  },

  // Without this the end stays where it was when the story became active (often one clip long, as the
  // editor appears with the first clip), and a seek past it lands on that old end.
  refreshActiveStory: (storyId, items, totalMs) => {
    const s = get();
    if (s.playbackStoryId !== storyId || s.isPlaying) return;
    if (s.playbackItems === items && s.totalDurationMs === totalMs) return;
    set({ playbackItems: items, totalDurationMs: totalMs, currentTimeMs: Math.min(s.currentTimeMs, totalMs) });
  },
}));
