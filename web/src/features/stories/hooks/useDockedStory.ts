import type { StoryItem } from '@/lib/api/types';
import { useStoryStore } from '../stores/storyStore';
import { useStory } from './useStoryData';

/**
 * The story whose track editor takes the place of the player bar: on the Stories screen, the selected
 * story once it has loaded with at least one clip. Off that screen nothing is fetched here.
 */
export function useDockedStory(onStories: boolean): { storyId: string; items: StoryItem[] } | null {
  const storyId = useStoryStore((s) => s.selectedStoryId);
  const story = useStory(storyId, onStories);
  const items = story.data?.items;
  if (!onStories || !storyId || !items || items.length === 0) return null;
  return { storyId, items };
}
