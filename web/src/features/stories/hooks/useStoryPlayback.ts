import { useEffect, useRef } from 'react';
import type { StoryItem } from '@/lib/api/types';
import { createPlaybackEngine, type PlaybackEngine, type PlaybackStore } from '../lib/playbackEngine';
import { useStoryStore } from '../stores/storyStore';

const storyStoreAccess: PlaybackStore = {
  get: () => useStoryStore.getState(),
  // Written every frame straight into the store: the frame loop must not wait for a render.
  setCurrentTime: (ms) => useStoryStore.setState({ currentTimeMs: ms }),
  setPlaybackTiming: (contextTime, storyTimeMs) => useStoryStore.getState().setPlaybackTiming(contextTime, storyTimeMs),
  stop: () => useStoryStore.getState().stop(),
  pause: () => useStoryStore.getState().pause(),
};

/**
 * Plays the story store's clips in the page for as long as the calling screen is shown, and keeps the
 * audio of the shown story's clips decoded. Leaving the screen while playing pauses the story.
 */
export function useStoryPlayback(items: StoryItem[] | undefined) {
  const engine = useRef<PlaybackEngine | null>(null);

  useEffect(() => {
    const e = createPlaybackEngine({ store: storyStoreAccess });
    engine.current = e;
    e.sync();
    const unsubscribe = useStoryStore.subscribe((s, prev) => {
      if (
        s.isPlaying !== prev.isPlaying ||
        s.playbackItems !== prev.playbackItems ||
        s.playbackStartContextTime !== prev.playbackStartContextTime ||
        s.playbackStartStoryTime !== prev.playbackStartStoryTime
      )
        e.sync();
    });
    return () => {
      unsubscribe();
      e.dispose();
      engine.current = null;
    };
  }, []);

  useEffect(() => {
    engine.current?.preload(items ?? []);
  }, [items]);
}
