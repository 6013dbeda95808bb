import { FloatingGenerateBox } from '@/features/generation/components/FloatingGenerateBox';
import { usePlayerStore } from '@/stores/playerStore';
import { useStory } from '@/features/stories/hooks/useStoryData';
import { useStoryPlayback } from '@/features/stories/hooks/useStoryPlayback';
import { useStoryStore } from '@/features/stories/stores/storyStore';
import { StoryContent } from '@/features/stories/components/StoryContent';
import { StoryList } from '@/features/stories/components/StoryList';
import { loadStoryTrackEditor } from './layout/deferred';

void loadStoryTrackEditor();

/** The Stories screen: the story list, the selected story's clips and the generate box for it. */
export function StoriesPage() {
  const selectedStoryId = useStoryStore((s) => s.selectedStoryId);
  const editorHeight = useStoryStore((s) => s.trackEditorHeight);
  const playerOpen = usePlayerStore((s) => !!s.audioUrl);
  const story = useStory(selectedStoryId);
  const items = story.data?.items;
  const hasClips = (items?.length ?? 0) > 0;
  useStoryPlayback(items);

  return (
    <div className="flex h-full min-h-0 gap-6" data-testid="stories-page">
      <StoryList selectedHasClips={hasClips} />
      <div className="min-w-0 flex-1 pt-6">
        <StoryContent storyId={selectedStoryId} story={story.data} isLoading={story.isLoading} />
      </div>
      <FloatingGenerateBox
        isPlayerOpen={playerOpen}
        showVoiceSelector
        story={story.data ? { id: story.data.id, name: story.data.name, bottomPx: hasClips ? editorHeight : undefined } : null}
      />
    </div>
  );
}
