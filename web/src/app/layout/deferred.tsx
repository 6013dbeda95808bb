import { Suspense, lazy, useEffect, useState } from 'react';
import { useStoryStore } from '@/features/stories/stores/storyStore';
import type { StoryItem } from '@/lib/api/types';

// Parts of the frame that nothing shows at the first paint: they are chunks of their own, so the start-up
// script stays small. The toaster arrives right after the first paint (a toast raised before that waits in
// the toast store); the player bar arrives with the first audio and then stays.

const Toaster = lazy(() => import('@/components/ui/toaster').then((m) => ({ default: m.Toaster })));
const StoryTrackEditor = lazy(() => loadStoryTrackEditor().then((m) => ({ default: m.StoryTrackEditor })));

/** The timeline's chunk; the Stories screen asks for it as soon as it loads itself, so both arrive together. */
export const loadStoryTrackEditor = () => import('@/features/stories/components/StoryTrackEditor');
const AudioPlayer = lazy(() => import('@/features/player/components/AudioPlayer').then((m) => ({ default: m.AudioPlayer })));

export function DeferredToaster({ playerOpen }: { playerOpen: boolean }) {
  const [ready, setReady] = useState(false);
  useEffect(() => setReady(true), []);
  return ready ? (
    <Suspense fallback={null}>
      <Toaster playerOpen={playerOpen} />
    </Suspense>
  ) : null;
}

export function DeferredAudioPlayer({ open }: { open: boolean }) {
  const [wanted, setWanted] = useState(open);
  useEffect(() => {
    if (open) setWanted(true);
  }, [open]);
  return wanted ? (
    <Suspense fallback={null}>
      <AudioPlayer />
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
