import { Suspense, lazy, useEffect, useState, type ComponentType } from 'react';
import { useStoryStore } from '@/features/stories/stores/storyStore';
import type { StoryItem } from '@/lib/api/types';

// Parts of the frame that nothing shows at the first paint: they are chunks of their own, so the start-up
// script stays small. The toaster arrives right after the first paint (a toast raised before that waits in
// the toast store); the player bar's code is loaded shortly after, and the bar shows with the first audio and
// then stays.

const Toaster = lazy(() => import('@/components/ui/toaster').then((m) => ({ default: m.Toaster })));
const StoryTrackEditor = lazy(() => loadStoryTrackEditor().then((m) => ({ default: m.StoryTrackEditor })));

/** The timeline's chunk; the Stories screen asks for it as soon as it loads itself, so both arrive together. */
export const loadStoryTrackEditor = () => import('@/features/stories/components/StoryTrackEditor');
const loadAudioPlayer = () => import('@/features/player/components/AudioPlayer');
const LazyAudioPlayer = lazy(() => loadAudioPlayer().then((m) => ({ default: m.AudioPlayer })));
// The bar once its code is in: shown directly, it does not suspend, which would hold its first appearance back
// (React reveals a suspended part no sooner than 300 ms after its fallback).
let loadedAudioPlayer: ComponentType | null = null;

/** How long after the frame is shown the player bar's code is loaded, ahead of the first audio. */
export const PLAYER_PRELOAD_AFTER_MS = 300;

export function DeferredToaster({ playerOpen, screen }: { playerOpen: boolean; screen: string }) {
  const [ready, setReady] = useState(false);
  useEffect(() => setReady(true), []);
  return ready ? (
    <Suspense fallback={null}>
      <Toaster playerOpen={playerOpen} screen={screen} />
    </Suspense>
  ) : null;
}

export function DeferredAudioPlayer({ open }: { open: boolean }) {
  // Chosen at the first audio and kept, so that the bar is never mounted anew.
  const [Bar, setBar] = useState<ComponentType | null>(() => (open ? (loadedAudioPlayer ?? LazyAudioPlayer) : null));
  useEffect(() => {
    if (open) setBar((bar: ComponentType | null) => bar ?? loadedAudioPlayer ?? LazyAudioPlayer);
  }, [open]);
  // The bar's code and its waveform view's arrive once the first screen is drawn: loaded only at the first Play,
  // they held that Play up by half a second.
  useEffect(() => {
    const preload = setTimeout(() => {
      loadAudioPlayer()
        .then((m) => {
          loadedAudioPlayer = m.AudioPlayer;
          return m.preloadPlayerView();
        })
        .catch(() => {}); // the first Play loads them again and reports a failure
    }, PLAYER_PRELOAD_AFTER_MS);
    return () => clearTimeout(preload);
  }, []);
  return Bar ? (
    <Suspense fallback={null}>
      <Bar />
    </Suspense>
  ) : null;
}

/** The Stories screen's timeline, in the player bar's place; a chunk of its own like the screen. */
export function DeferredStoryTrackEditor({ storyId, items }: { storyId: string; items: StoryItem[] }) {
  // Until its chunk is in, an empty panel of the same size holds its place, so nothing moves when it arrives.
  const height = useStoryStore((s) => s.trackEditorHeight);
  const placeholder = (
    <div
      aria-hidden
      className="fixed bottom-0 left-20 right-0 z-40 border-t bg-background"
      style={{ height }}
      data-testid="story-track-editor-placeholder"
    />
  );
  return (
    <Suspense fallback={items.length > 0 ? placeholder : null}>
      <StoryTrackEditor storyId={storyId} items={items} />
    </Suspense>
  );
}
