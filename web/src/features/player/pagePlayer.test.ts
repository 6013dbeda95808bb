import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient } from '@/lib/api/client';
import type { Generation } from '@/lib/api/types';
import { forgetAudioOutputForTests } from '@/lib/audio/output';
import { nextClip, usePlayerStore } from '@/stores/playerStore';
import { forgetAheadForTests } from './decodeClip';
import { AHEAD_LONGEST_S, followPlayerStore, forgetPagePlayerForTests } from './pagePlayer';

// The page's audio output: it decodes (each fetched body into a buffer of its own) and starts buffer sources,
// which the test counts.
class Output extends EventTarget {
  static made: Output[] = [];
  state = 'suspended';
  currentTime = 0;
  destination = {};
  sources: { buffer: AudioBuffer | null; start: ReturnType<typeof vi.fn> }[] = [];
  decoded: AudioBuffer[] = [];
  constructor() {
    super();
    Output.made.push(this);
  }
  resume = async () => {};
  suspend = async () => {};
  createGain = () => ({ connect: () => {}, disconnect: () => {}, gain: { value: 1 } });
  createBufferSource = () => {
    const source = { buffer: null, connect: () => {}, disconnect: () => {}, playbackRate: { value: 1 }, start: vi.fn(), stop: vi.fn(), onended: null };
    this.sources.push(source);
    return source;
  };
  decodeAudioData = async () => {
    const channel = new Float32Array(8);
    const buffer = { duration: 2, numberOfChannels: 1, getChannelData: () => channel } as unknown as AudioBuffer;
    this.decoded.push(buffer);
    return buffer;
  };
}
const output = () => Output.made[0];

// The backend: every address answers at once, or when the test lets it; one that fails answers 500 once.
let fetches: string[] = [];
let held: (() => void)[] = [];
let holdAnswers = false;
const failing = new Set<string>();

const generation = (over: Partial<Generation> = {}): Generation => ({
  id: 'g1',
  profile_id: 'p1',
  profile_name: 'Ada',
  text: 'Hello.',
  language: 'en',
  engine: 'qwen',
  model_size: '',
  duration: 2,
  status: 'completed',
  is_favorited: false,
  created_at: '2026-01-01T00:00:00Z',
  versions: [{ id: 'v1', label: 'original', is_default: true }],
  ...over,
});
const urlOf = (g: Generation) => apiClient.getAudioUrl(g.id);
// A Play from the generation's row: the row names it first (see HistoryTable).
const play = (g: Generation) => {
  nextClip.hint(g);
  usePlayerStore.getState().setAudioWithAutoPlay(urlOf(g), g.id, g.profile_id, g.text);
};
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  Output.made = [];
  fetches = [];
  held = [];
  holdAnswers = false;
  failing.clear();
  forgetAudioOutputForTests();
  forgetPagePlayerForTests();
  forgetAheadForTests();
  usePlayerStore.getState().reset();
  vi.stubGlobal('AudioContext', Output);
  vi.stubGlobal('fetch', async (url: string) => {
    fetches.push(url);
    if (holdAnswers) await new Promise<void>((r) => held.push(r));
    if (failing.delete(url)) return new Response('', { status: 500, statusText: 'Internal Server Error' });
    return new Response(new Uint8Array([1, 2, 3]));
  });
  followPlayerStore();
});
afterEach(() => {
  vi.unstubAllGlobals();
  forgetAudioOutputForTests();
});

describe('the first Play on the page player', () => {
  it('starts a clip decoded while the pointer was over its row at the press itself, once, serving the autoplay', async () => {
    const g = generation();
    nextClip.hint(g);
    nextClip.hint(g); // the pointer again, or the focus: nothing more
    await settle();
    expect(fetches).toEqual([urlOf(g)]);

    play(g);
    // Nothing awaited since the press: the clip is on the output already.
    expect(output().sources).toHaveLength(1);
    expect(output().sources[0].buffer).toBe(output().decoded[0]);
    expect(output().sources[0].start).toHaveBeenCalledTimes(1);
    expect(usePlayerStore.getState().shouldAutoPlay).toBe(false);
    await settle();
    expect(output().sources).toHaveLength(1);
    expect(fetches).toEqual([urlOf(g)]);
  });

  it('starts a clip the press found undecoded as soon as it is decoded, unless the player moved on meanwhile', async () => {
    holdAnswers = true;
    const [a, b] = [generation({ id: 'a' }), generation({ id: 'b' })];
    play(a);
    expect(output().sources).toHaveLength(0);
    held.shift()?.();
    await vi.waitFor(() => expect(output().sources).toHaveLength(1));
    expect(usePlayerStore.getState().shouldAutoPlay).toBe(false);

    // Closed before its audio came: it never sounds.
    usePlayerStore.getState().reset();
    await settle();
    play(b);
    usePlayerStore.getState().reset();
    held.shift()?.();
    await settle();
    await settle();
    expect(output().sources).toHaveLength(1);
  });

  it('leaves a clip that plays on the page player to the bar: a second Play does not cut into it', async () => {
    const [a, b] = [generation({ id: 'a' }), generation({ id: 'b' })];
    nextClip.hint(a);
    await settle();
    play(a);
    nextClip.hint(b);
    await settle();
    play(b);
    expect(output().sources).toHaveLength(1);
    expect(usePlayerStore.getState().shouldAutoPlay).toBe(true);
  });

  it('fetches again after a failed fetch ahead, and plays what the second fetch brings', async () => {
    const g = generation();
    failing.add(urlOf(g));
    nextClip.hint(g);
    await settle();
    await settle();
    play(g);
    expect(output().sources).toHaveLength(0);
    await vi.waitFor(() => expect(output().sources).toHaveLength(1));
    expect(fetches).toEqual([urlOf(g), urlOf(g)]);
  });

  it('fetches the audio again when the default take changed since it was fetched ahead', async () => {
    const g = generation();
    nextClip.hint(g);
    await settle();
    const other = generation({
      versions: [
        { id: 'v1', label: 'original', is_default: false },
        { id: 'v2', label: 'echo', is_default: true },
      ],
    });
    play(other);
    expect(output().sources).toHaveLength(0);
    await vi.waitFor(() => expect(output().sources).toHaveLength(1));
    expect(output().sources[0].buffer).toBe(output().decoded[1]);
    expect(fetches).toEqual([urlOf(g), urlOf(g)]);
  });

  it('leaves other audio to the bar, which a screen may not show: it is decoded at once, but not started', async () => {
    const g = generation();
    nextClip.hint(g);
    await settle();
    // Autoplay after another generation, on whatever screen is open.
    usePlayerStore.getState().setAudioWithAutoPlay(urlOf(generation({ id: 'new' })), 'new', null, null);
    await settle();
    await settle();
    expect(fetches).toEqual([urlOf(g), urlOf(generation({ id: 'new' }))]);
    expect(output().decoded).toHaveLength(2);
    expect(output().sources).toHaveLength(0);
    expect(usePlayerStore.getState().shouldAutoPlay).toBe(true);
  });

  it.each([
    ['a clip longer than the limit', { duration: AHEAD_LONGEST_S + 1 }],
    ['a clip of unknown length', { duration: undefined }],
    ['a generation still running', { status: 'generating' }],
    ['a failed generation', { status: 'failed' }],
  ])('fetches nothing ahead for %s', async (_, over) => {
    nextClip.hint(generation(over));
    await settle();
    expect(fetches).toEqual([]);
  });
});
