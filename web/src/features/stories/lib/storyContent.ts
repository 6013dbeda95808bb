import type { Generation, Story, StoryItem } from '@/lib/api/types';
import { exportSlug } from '@/lib/fileNames';

/** File name offered for a story's export: the name's first 50 characters as a slug. */
export function storyExportFileName(name: string): string {
  return `${exportSlug(name, 'story', 50)}.wav`;
}

/** Stories whose name or description contains the trimmed, lower-cased search text. */
export function filterStories(stories: readonly Story[], search: string): Story[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return [...stories];
  return stories.filter(
    (s) => s.name.toLowerCase().includes(needle) || (s.description ?? '').toLowerCase().includes(needle),
  );
}

/** Generations the add menu offers: finished, not yet in the story, matching the search. */
export function availableGenerations(
  generations: readonly Generation[],
  items: readonly Pick<StoryItem, 'generation_id'>[],
  search: string,
): Generation[] {
  const used = new Set(items.map((i) => i.generation_id));
  const needle = search.toLowerCase();
  return generations.filter(
    (g) =>
      g.status === 'completed' &&
      !used.has(g.id) &&
      (!needle || g.text.toLowerCase().includes(needle) || (g.profile_name ?? '').toLowerCase().includes(needle)),
  );
}

export function shortText(text: string, max = 50): string {
  return text.length > max ? `${text.slice(0, max)}...` : text;
}

export function sortByStart<T extends Pick<StoryItem, 'start_time_ms'>>(items: readonly T[]): T[] {
  return [...items].sort((a, b) => a.start_time_ms - b.start_time_ms);
}

/** The card under the playhead; a trimmed clip counts for its whole untrimmed audio. */
export function itemAtPlayhead(items: readonly StoryItem[], playheadMs: number): StoryItem | null {
  // Read on every frame while playing: one pass, no sorting. Of overlapping clips the earliest start wins.
  let found: StoryItem | null = null;
  for (const item of items) {
    if (item.start_time_ms <= playheadMs && playheadMs < item.start_time_ms + item.duration * 1000) {
      if (!found || item.start_time_ms < found.start_time_ms) found = item;
    }
  }
  return found;
}

/** Minutes, colon, two-digit seconds, a point and tenths: 1:05.3. */
export function formatStartTime(ms: number): string {
  const tenths = Math.max(0, Math.floor(ms / 100));
  const minutes = Math.floor(tenths / 600);
  const seconds = Math.floor((tenths % 600) / 10);
  return `${minutes}:${String(seconds).padStart(2, '0')}.${tenths % 10}`;
}

/** Generation ids of all clips after the card at `from` was dropped at `to` (indices in start order). */
export function reorderedGenerationIds(sorted: readonly StoryItem[], fromId: string, toId: string): string[] | null {
  const from = sorted.findIndex((i) => i.id === fromId);
  const to = sorted.findIndex((i) => i.id === toId);
  if (from < 0 || to < 0 || from === to) return null;
  const next = [...sorted];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next.map((i) => i.generation_id);
}

export const isImported = (item: Pick<StoryItem, 'engine'>) => item.engine === 'import';

/** The take a clip plays: its chosen version, else the generation's default take. */
export function currentVersion(item: Pick<StoryItem, 'version_id' | 'versions'>) {
  const versions = item.versions ?? [];
  return (
    (item.version_id ? versions.find((v) => v.id === item.version_id) : undefined) ?? versions.find((v) => v.is_default)
  );
}

/**
 * Imports the files one after the other, adding each new generation to the story. A failing file is
 * reported and the next one is still tried. Answers how many made it into the story.
 */
export async function importFilesInOrder(
  files: readonly File[],
  importOne: (file: File) => Promise<{ id: string }>,
  addToStory: (generationId: string) => Promise<unknown>,
  onError: (file: File, error: unknown) => void,
): Promise<number> {
  let added = 0;
  for (const file of files) {
    try {
      const generation = await importOne(file);
      await addToStory(generation.id);
      added += 1;
    } catch (error) {
      onError(file, error);
    }
  }
  return added;
}

/** Counts drag-enter and drag-leave of file drags so nested elements do not flicker the overlay. */
export function nextDragDepth(depth: number, event: 'enter' | 'leave' | 'drop'): number {
  if (event === 'drop') return 0;
  return event === 'enter' ? depth + 1 : Math.max(0, depth - 1);
}
