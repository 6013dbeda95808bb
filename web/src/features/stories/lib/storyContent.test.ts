// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import type { Generation, Story, StoryItem } from '@/lib/api/types';
import {
  availableGenerations,
  currentVersion,
  filterStories,
  formatStartTime,
  importFilesInOrder,
  itemAtPlayhead,
  nextDragDepth,
  reorderedGenerationIds,
  shortText,
  storyExportFileName,
} from './storyContent';
import { computePeaks, forgetClipAudioForTests, loadClipAudio, loadPeaks, visibleBars, waveformPath } from './waveformPeaks';

const item = (id: string, start: number, over: Partial<StoryItem> = {}): StoryItem => ({
  id,
  generation_id: `g-${id}`,
  version_id: null,
  start_time_ms: start,
  track: 0,
  volume: 1,
  duration: 2,
  profile_id: 'p',
  profile_name: 'Anna',
  language: 'en',
  text: 'x',
  ...over,
});

describe('export file name', () => {
  it.each([
    ['Chapter 1: The Hill!', 'chapter-1--the-hill-.wav'],
    ['!!!', 'story.wav'],
    ['', 'story.wav'],
    ['Ünïcode Tale', '-n-code-tale.wav'],
    ['a'.repeat(60), `${'a'.repeat(50)}.wav`],
  ])('%j -> %s', (name, file) => expect(storyExportFileName(name)).toBe(file));
});

describe('lists', () => {
  const stories = [
    { id: '1', name: 'Morning Walk', description: 'Two friends', item_count: 0, updated_at: '' },
    { id: '2', name: 'Night', item_count: 0, updated_at: '' },
  ] as Story[];

  it.each([
    ['', ['1', '2']],
    ['  walk ', ['1']],
    ['FRIENDS', ['1']],
    ['nig', ['2']],
    ['zebra', []],
  ])('search %j finds %j', (search, ids) => {
    expect(filterStories(stories, search).map((s) => s.id)).toEqual(ids);
  });

  it('offers finished generations not yet in the story, by text or voice', () => {
    const gens = [
      { id: 'a', status: 'completed', text: 'Hello there', profile_name: 'Anna' },
      { id: 'b', status: 'generating', text: 'Hello', profile_name: 'Anna' },
      { id: 'c', status: 'completed', text: 'Bye', profile_name: 'Bob' },
      { id: 'd', status: 'completed', text: 'Already in', profile_name: 'Anna' },
    ] as Generation[];
    const items = [{ generation_id: 'd' }];
    expect(availableGenerations(gens, items, '').map((g) => g.id)).toEqual(['a', 'c']);
    expect(availableGenerations(gens, items, 'bob').map((g) => g.id)).toEqual(['c']);
    expect(availableGenerations(gens, items, 'hello').map((g) => g.id)).toEqual(['a']);
  });

  it('cuts long texts to 50 characters and three dots', () => {
    expect(shortText('x'.repeat(50))).toBe('x'.repeat(50));
    expect(shortText('x'.repeat(51))).toBe(`${'x'.repeat(50)}...`);
  });

  it.each([
    [0, '0:00.0'],
    [65_300, '1:05.3'],
    [59_999, '0:59.9'],
    [600_000, '10:00.0'],
  ])('start %d ms reads %s', (ms, text) => expect(formatStartTime(ms)).toBe(text));
});

describe('clip list', () => {
  const sorted = [item('a', 0), item('b', 2000), item('c', 4000, { generation_id: 'g-a' })];

  it.each([
    ['a', 'c', ['g-b', 'g-a', 'g-a']],
    ['c', 'a', ['g-a', 'g-a', 'g-b']],
    ['b', 'b', null],
    ['x', 'a', null],
  ])('dragging %s onto %s sends %j (every clip, repeats included)', (from, to, ids) => {
    expect(reorderedGenerationIds(sorted, from, to)).toEqual(ids);
  });

  it('highlights a trimmed clip for its whole untrimmed audio; the earliest of overlapping clips wins', () => {
    const items = [item('late', 1000, { duration: 5 }), item('trimmed', 0, { duration: 2, trim_end_ms: 1500 })];
    expect(itemAtPlayhead(items, 1900)?.id).toBe('trimmed');
    expect(itemAtPlayhead(items, 2000)?.id).toBe('late');
    expect(itemAtPlayhead(items, 6000)).toBeNull();
  });

  it('the take shown is the chosen one, else the default, else none', () => {
    const versions = [
      { id: 'v1', label: 'Original', is_default: true },
      { id: 'v2', label: 'Echo', is_default: false },
    ];
    expect(currentVersion({ version_id: 'v2', versions })?.label).toBe('Echo');
    expect(currentVersion({ version_id: null, versions })?.label).toBe('Original');
    expect(currentVersion({ version_id: 'gone', versions })?.label).toBe('Original');
    expect(currentVersion({ version_id: null, versions: [] })).toBeUndefined();
  });

  it.each([
    [['enter', 'enter', 'leave'], 1],
    [['leave', 'leave', 'enter'], 1],
    [['enter', 'enter', 'drop'], 0],
  ] as const)('drag events %j leave the counter at %d', (events, depth) => {
    expect(events.reduce(nextDragDepth, 0)).toBe(depth);
  });
});

describe('importing several files', () => {
  it('imports and adds them in order; a failing file is reported and the next is still tried', async () => {
    const calls: string[] = [];
    const files = ['one.wav', 'two.wav', 'three.wav'].map((n) => new File(['x'], n));
    const onError = vi.fn();
    const added = await importFilesInOrder(
      files,
      async (f) => {
        calls.push(`import ${f.name}`);
        if (f.name === 'two.wav') throw new Error('Unsupported audio');
        return { id: `gen-${f.name}` };
      },
      async (id) => calls.push(`add ${id}`),
      onError,
    );
    expect(added).toBe(2);
    expect(calls).toEqual(['import one.wav', 'add gen-one.wav', 'import two.wav', 'import three.wav', 'add gen-three.wav']);
    expect(onError).toHaveBeenCalledTimes(1);
    expect(onError.mock.calls[0][0].name).toBe('two.wav');
  });
});

describe('waveform bars', () => {
  it('normalises peaks to the loudest slice', () => {
    const samples = new Float32Array([0.1, -0.2, 0.05, 0.4, -0.1, 0.0, 0.2, 0.1]);
    expect(Array.from(computePeaks([samples], 4))).toEqual([0.5, 1, 0.25, 0.5]);
    expect(Array.from(computePeaks([new Float32Array(0)], 2))).toEqual([0, 0]);
  });

  it('fetches and decodes a take once for the player and the waveform together, keeps its peaks, and retries a failure', async () => {
    forgetClipAudioForTests();
    const fetched: string[] = [];
    let decodes = 0;
    let failing = true;
    vi.stubGlobal('fetch', async (url: string) => {
      fetched.push(url);
      return { ok: !(failing && url === '/bad'), status: 500, arrayBuffer: async () => new ArrayBuffer(4) };
    });
    vi.stubGlobal(
      'OfflineAudioContext',
      class {
        async decodeAudioData() {
          decodes++;
          const samples = new Float32Array([0.5, -1]);
          return { numberOfChannels: 1, getChannelData: () => samples } as unknown as AudioBuffer;
        }
      },
    );
    try {
      // The story opens: its player preloads the take while its clip blocks ask for the waveform.
      const [buffer, peaks, again] = await Promise.all([loadClipAudio('/a'), loadPeaks('/a'), loadPeaks('/a')]);
      expect(fetched).toEqual(['/a']);
      expect(decodes).toBe(1);
      expect(buffer.getChannelData(0)).toHaveLength(2);
      expect(peaks).toBe(again);
      expect(Math.max(...peaks)).toBe(1);
      // Its waveform is kept: another clip of the same take draws without a fetch.
      await loadPeaks('/a');
      expect(fetched).toEqual(['/a']);
      // A failed take is not kept: the next clip showing it tries again.
      await expect(loadPeaks('/bad')).rejects.toThrow('HTTP 500');
      failing = false;
      await expect(loadPeaks('/bad')).resolves.toHaveLength(2048);
      expect(fetched).toEqual(['/a', '/bad', '/bad']);
    } finally {
      vi.unstubAllGlobals();
      forgetClipAudioForTests();
    }
  });

  it('draws only what shows through the block, on even pixels of the full waveform', () => {
    const peaks = new Float32Array([0.5, 1]);
    // A 100 px waveform shifted 31 px left under a 10 px block: bars at 32, 34, …, 40 of the full width.
    const bars = visibleBars(peaks, 100, 31, 10, 28);
    expect(bars.map((b) => b.x)).toEqual([1, 3, 5, 7, 9]);
    expect(bars.every((b) => b.height === 14)).toBe(true);
    expect(visibleBars(peaks, 100, 95, 10, 28).map((b) => b.x)).toEqual([1, 3]);
    // Drawn as one path of bars centred on the clip's middle line.
    expect(waveformPath([bars[0], { x: 3, height: 1 / 3 }], 28)).toBe('M1 7h1v14h-1zM3 13.83h1v0.33h-1z');
    expect(waveformPath([], 28)).toBe('');
  });
});
