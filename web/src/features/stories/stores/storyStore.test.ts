// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { StoryItem } from '@/lib/api/types';
import { useStoryStore } from './storyStore';

const item = (id: string, start: number, durationS: number, trimEnd = 0): StoryItem => ({
  id,
  generation_id: `g-${id}`,
  version_id: null,
  start_time_ms: start,
  track: 0,
  trim_start_ms: 0,
  trim_end_ms: trimEnd,
  volume: 1,
  duration: durationS,
  profile_id: 'p',
  profile_name: 'Voice',
  language: 'en',
  text: 'hello',
});

const initial = useStoryStore.getState();
const s = () => useStoryStore.getState();

beforeEach(() => {
  useStoryStore.setState(initial, true);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('useStoryStore', () => {
  it('starts idle with a 250 px editor', () => {
    expect(s()).toMatchObject({
      selectedStoryId: null,
      selectedClipId: null,
      trackEditorHeight: 250,
      isPlaying: false,
      currentTimeMs: 0,
      totalDurationMs: 0,
      playbackStoryId: null,
      playbackItems: null,
      playbackStartContextTime: null,
      playbackStartStoryTime: null,
    });
  });

  it('play starts at 0 and runs to the latest untrimmed end', () => {
    const items = [item('a', 0, 2), item('b', 5000, 3, 2000)];
    s().setPlaybackTiming(12, 400);
    s().play('s1', items);
    expect(s()).toMatchObject({
      isPlaying: true,
      playbackStoryId: 's1',
      playbackItems: items,
      totalDurationMs: 8000,
      currentTimeMs: 0,
      playbackStartContextTime: null,
      playbackStartStoryTime: null,
    });
    expect(console.log).toHaveBeenCalledWith('[StoryStore] Play called:', expect.objectContaining({ storyId: 's1' }));
  });

  it('play with no clips plays nothing long', () => {
    s().play('s1', []);
    expect(s()).toMatchObject({ isPlaying: true, totalDurationMs: 0, currentTimeMs: 0 });
  });

  it('play after pause resumes where the same story stopped', () => {
    const items = [item('a', 0, 10)];
    s().play('s1', items);
    s().seek(4200);
    s().pause();
    expect(s()).toMatchObject({ isPlaying: false, currentTimeMs: 4200, playbackStoryId: 's1' });
    s().play('s1', items);
    expect(s()).toMatchObject({ isPlaying: true, currentTimeMs: 4200 });
  });

  it('play of another story starts that story from 0', () => {
    s().play('s1', [item('a', 0, 10)]);
    s().seek(4200);
    s().play('s2', [item('b', 1000, 2)]);
    expect(s()).toMatchObject({ playbackStoryId: 's2', currentTimeMs: 0, totalDurationMs: 3000 });
  });

  it('pause keeps the anchors; stop forgets everything', () => {
    s().play('s1', [item('a', 0, 10)]);
    s().setPlaybackTiming(3.5, 0);
    s().pause();
    expect(s()).toMatchObject({ playbackStartContextTime: 3.5, playbackStartStoryTime: 0 });
    s().stop();
    expect(s()).toMatchObject({
      isPlaying: false,
      currentTimeMs: 0,
      playbackStoryId: null,
      playbackItems: null,
      totalDurationMs: 0,
      playbackStartContextTime: null,
      playbackStartStoryTime: null,
    });
  });

  it.each([
    [-50, 0],
    [2500, 2500],
    [99_000, 10_000],
    [Number.NaN, 0],
  ])('seek(%d) lands at %d and drops the anchors', (ms, expected) => {
    s().play('s1', [item('a', 0, 10)]);
    s().setPlaybackTiming(1, 0);
    s().seek(ms);
    expect(s()).toMatchObject({ currentTimeMs: expected, playbackStartContextTime: null, playbackStartStoryTime: null });
  });

  it('setActiveStory switches only to a different story', () => {
    const items = [item('a', 0, 10)];
    s().play('s1', items);
    s().seek(3000);
    s().setActiveStory('s1', [], 1);
    expect(s()).toMatchObject({ isPlaying: true, currentTimeMs: 3000, totalDurationMs: 10_000, playbackItems: items });

    const other = [item('b', 0, 4)];
    s().setActiveStory('s2', other, 4000);
    expect(s()).toMatchObject({
      playbackStoryId: 's2',
      playbackItems: other,
      totalDurationMs: 4000,
      currentTimeMs: 0,
      isPlaying: false,
    });
  });

  it('the active story, not playing, takes its changed clips: a seek can reach the new end', () => {
    s().setActiveStory('s1', [item('a', 0, 2)], 2000);
    const grown = [item('a', 0, 2), item('b', 2000, 3)];
    s().refreshActiveStory('s1', grown, 5000);
    s().seek(4500);
    expect(s()).toMatchObject({ totalDurationMs: 5000, currentTimeMs: 4500, playbackItems: grown });
    // Shrinking pulls the playhead back to the end.
    s().refreshActiveStory('s1', [item('a', 0, 2)], 2000);
    expect(s().currentTimeMs).toBe(2000);
    // Another story's clips, or a playing story, are left alone.
    s().refreshActiveStory('s2', grown, 5000);
    expect(s().totalDurationMs).toBe(2000);
    s().play('s1', [item('a', 0, 2)]);
    s().refreshActiveStory('s1', grown, 5000);
    expect(s()).toMatchObject({ isPlaying: true, totalDurationMs: 2000 });
  });

  it.each([
    [300, 300],
    [550, 500],
    [60, 120],
    [Number.NaN, 250],
  ])('setTrackEditorHeight(%d) keeps %d', (px, expected) => {
    s().setTrackEditorHeight(px);
    expect(s().trackEditorHeight).toBe(expected);
  });

  it('selection setters', () => {
    s().setSelectedStoryId('s1');
    s().setSelectedClipId('c1');
    expect(s()).toMatchObject({ selectedStoryId: 's1', selectedClipId: 'c1' });
    s().setSelectedClipId(null);
    expect(s().selectedClipId).toBeNull();
  });
});
