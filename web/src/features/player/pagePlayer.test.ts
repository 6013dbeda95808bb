import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient } from '@/lib/api/client';
import type { Generation } from '@/lib/api/types';
import { forgetAudioOutputForTests } from '@/lib/audio/output';
import { nextClip, usePlayerStore } from '@/stores/playerStore';
import { forgetAheadForTests } from './decodeClip';
import { AHEAD_LONGEST_S, BAR_AFTER_START_MS, BAR_LOADING_AFTER_MS, REST_MS, followPlayerStore, forgetPagePlayerForTests, pagePlayer } from './pagePlayer';

// The page's audio output: it decodes (each fetched body into a buffer of its own) and starts buffer sources,
// which the test counts.
class Output extends EventTarget {
  static made: Output[] = [];
  state = 'suspended';
  currentTime = 0;
  destination = {};
  sources: { buffer: AudioBuffer | null; start: ReturnType<typeof vi.fn>; stop: ReturnType<typeof vi.fn> }[] = [];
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

// The backend: every address answers at once, or when the test lets it; one that fails answers 500 once. It takes
// no notice of a cancel, as a body already on its way: what the page does with a cancelled fetch is its own.
let fetches: string[] = [];
let signals: (AbortSignal | undefined)[] = [];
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
// A Play from the generation's row, as the history hands it over: `opened` notes, for each handing to the store,
// how many clips had started on the output by then.
let opened: { autoPlay: boolean; started: number }[] = [];
const play = (g: Generation) =>
  nextClip.play(g, (autoPlay) => {
    opened.push({ autoPlay, started: Output.made[0]?.sources.length ?? 0 });
    const store = usePlayerStore.getState();
    if (autoPlay) store.setAudioWithAutoPlay(urlOf(g), g.id, g.profile_id, g.text);
    else store.setAudio(urlOf(g), g.id, g.profile_id, g.text);
  });
// The pointer comes over a row and rests there until its clip is asked for.
const rest = async (g: Generation) => {
  nextClip.hint(g);
  await vi.advanceTimersByTimeAsync(REST_MS);
};
const settle = () => vi.advanceTimersByTimeAsync(0);
// The output takes the clip's first samples: its clock moves.
const clockMoves = async () => {
  output().currentTime += 0.02;
  await vi.advanceTimersByTimeAsync(10);
};

beforeEach(() => {
  vi.useFakeTimers();
  Output.made = [];
  fetches = [];
  signals = [];
  opened = [];
  held = [];
  holdAnswers = false;
  failing.clear();
  forgetAudioOutputForTests();
  forgetPagePlayerForTests();
  forgetAheadForTests();
  usePlayerStore.getState().reset();
  vi.stubGlobal('AudioContext', Output);
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    fetches.push(url);
    signals.push(init?.signal ?? undefined);
    if (holdAnswers) await new Promise<void>((r) => held.push(r));
    if (failing.delete(url)) return new Response('', { status: 500, statusText: 'Internal Server Error' });
    return new Response(new Uint8Array([1, 2, 3]));
  });
  followPlayerStore();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  forgetAudioOutputForTests();
});

describe('the first Play on the page player', () => {
  it('starts a clip decoded while the pointer rested on its row at the press itself, once, before the bar hears of it', async () => {
    const g = generation();
    await rest(g);
    nextClip.hint(g); // the pointer again, or the focus: nothing more
    await rest(g);
    expect(fetches).toEqual([urlOf(g)]);

    play(g);
    // Nothing awaited since the press: the clip is on the output already; the store hears of it once it sounds.
    expect(output().sources).toHaveLength(1);
    expect(output().sources[0].buffer).toBe(output().decoded[0]);
    expect(output().sources[0].start).toHaveBeenCalledTimes(1);
    await settle();
    expect(opened).toEqual([]);
    await clockMoves();
    expect(opened).toEqual([{ autoPlay: false, started: 1 }]);
    // Handed over as playing: its clock moved before.
    expect(usePlayerStore.getState()).toMatchObject({ audioUrl: urlOf(g), shouldAutoPlay: false, isPlaying: true });
    await settle();
    expect(output().sources).toHaveLength(1);
    expect(fetches).toEqual([urlOf(g)]);
  });

  it('starts a clip the press found undecoded as soon as it is decoded, and only then hands it to the store', async () => {
    holdAnswers = true;
    const g = generation();
    play(g);
    expect(fetches).toEqual([urlOf(g)]);
    expect(opened).toEqual([]);
    expect(usePlayerStore.getState().audioUrl).toBeNull();
    held.shift()?.();
    await settle();
    expect(output().sources).toHaveLength(1);
    expect(output().sources[0].start).toHaveBeenCalledTimes(1);
    expect(opened).toEqual([]);
    await clockMoves();
    expect(opened).toEqual([{ autoPlay: false, started: 1 }]);
    await vi.advanceTimersByTimeAsync(BAR_LOADING_AFTER_MS);
    expect(opened).toHaveLength(1);
  });

  it("draws the bar all the same when the output's clock does not move", async () => {
    const g = generation();
    await rest(g);
    play(g);
    await vi.advanceTimersByTimeAsync(BAR_AFTER_START_MS - 20);
    expect(opened).toEqual([]);
    await vi.advanceTimersByTimeAsync(20);
    expect(opened).toEqual([{ autoPlay: false, started: 1 }]);
    // Not heard yet: playing for the store only once the bar sees the clock move.
    expect(usePlayerStore.getState().isPlaying).toBe(false);
  });

  it("a second Play before the first one's bar is drawn: the first clip stops, and only the second is handed over", async () => {
    const [a, b] = [generation({ id: 'a' }), generation({ id: 'b' })];
    await rest(a);
    play(a);
    await rest(b);
    play(b);
    expect(output().sources).toHaveLength(2);
    expect(output().sources[0].stop).toHaveBeenCalled();
    await clockMoves();
    await vi.advanceTimersByTimeAsync(BAR_AFTER_START_MS);
    expect(opened).toEqual([{ autoPlay: false, started: 2 }]);
    expect(usePlayerStore.getState().audioId).toBe('b');
  });

  it('plays only the last of two Plays whose clips were not in yet, and none when other audio took the player meanwhile', async () => {
    holdAnswers = true;
    const [a, b, c] = [generation({ id: 'a' }), generation({ id: 'b' }), generation({ id: 'c' })];
    play(a);
    play(b);
    held.shift()?.();
    await settle();
    expect(output().sources).toHaveLength(0);
    held.shift()?.();
    await settle();
    expect(output().sources).toHaveLength(1);
    await clockMoves();
    expect(opened).toEqual([{ autoPlay: false, started: 1 }]);
    expect(usePlayerStore.getState().audioId).toBe('b');

    // Stopped; autoplay after a generation came while c was on its way: the player is its.
    usePlayerStore.getState().reset();
    pagePlayer(output() as unknown as AudioContext).pause();
    play(c);
    usePlayerStore.getState().setAudioWithAutoPlay(urlOf(generation({ id: 'new' })), 'new', null, null);
    held.splice(0).forEach((answer) => answer());
    await settle();
    expect(output().sources).toHaveLength(1);
    expect(opened).toHaveLength(1);
    expect(usePlayerStore.getState().audioId).toBe('new');
  });

  it('shows the bar loading a clip that takes long to come, which starts once when it comes', async () => {
    holdAnswers = true;
    const g = generation();
    play(g);
    await vi.advanceTimersByTimeAsync(BAR_LOADING_AFTER_MS);
    expect(opened).toEqual([{ autoPlay: true, started: 0 }]);
    expect(usePlayerStore.getState()).toMatchObject({ audioUrl: urlOf(g), shouldAutoPlay: true });
    held.shift()?.();
    await settle();
    expect(output().sources).toHaveLength(1);
    expect(output().sources[0].start).toHaveBeenCalledTimes(1);
    expect(usePlayerStore.getState().shouldAutoPlay).toBe(false);
    expect(opened).toHaveLength(1);
    expect(fetches).toEqual([urlOf(g)]);
  });

  it('leaves a clip that plays on the page player to the bar: a second Play does not cut into it', async () => {
    const [a, b] = [generation({ id: 'a' }), generation({ id: 'b' })];
    await rest(a);
    play(a);
    await clockMoves();
    await rest(b);
    play(b);
    expect(output().sources).toHaveLength(1);
    expect(opened.map((o) => o.autoPlay)).toEqual([false, true]);
    expect(usePlayerStore.getState()).toMatchObject({ audioId: 'b', shouldAutoPlay: true });
  });

  it('fetches again after a failed fetch ahead, and plays what the second fetch brings', async () => {
    const g = generation();
    failing.add(urlOf(g));
    await rest(g);
    await settle();
    play(g);
    expect(output().sources).toHaveLength(0);
    await settle();
    expect(output().sources).toHaveLength(1);
    expect(fetches).toEqual([urlOf(g), urlOf(g)]);
  });

  it('hands a clip whose fetch failed to the bar, which reports it', async () => {
    const g = generation();
    failing.add(urlOf(g));
    play(g);
    await settle();
    expect(opened).toEqual([{ autoPlay: true, started: 0 }]);
  });

  it('fetches the audio again when the default take changed since it was fetched ahead', async () => {
    const g = generation();
    await rest(g);
    const other = generation({
      versions: [
        { id: 'v1', label: 'original', is_default: false },
        { id: 'v2', label: 'echo', is_default: true },
      ],
    });
    play(other);
    expect(output().sources).toHaveLength(0);
    await settle();
    expect(output().sources).toHaveLength(1);
    expect(output().sources[0].buffer).toBe(output().decoded[1]);
    expect(fetches).toEqual([urlOf(g), urlOf(g)]);
  });

  it('leaves other audio to the bar, which a screen may not show: it is decoded at once, but not started', async () => {
    const g = generation();
    await rest(g);
    // Autoplay after another generation, on whatever screen is open.
    usePlayerStore.getState().setAudioWithAutoPlay(urlOf(generation({ id: 'new' })), 'new', null, null);
    await settle();
    expect(fetches).toEqual([urlOf(g), urlOf(generation({ id: 'new' }))]);
    expect(output().decoded).toHaveLength(2);
    expect(output().sources).toHaveLength(0);
    expect(usePlayerStore.getState().shouldAutoPlay).toBe(true);
  });
});

describe('clips fetched ahead as the pointer passes over the history', () => {
  const rows = Array.from({ length: 50 }, (_, i) => generation({ id: `row${i}` }));

  it('fetches nothing while the pointer sweeps over fifty rows in two seconds, then the one row it rests on', async () => {
    for (const g of rows) {
      nextClip.hint(g);
      await vi.advanceTimersByTimeAsync(40);
      nextClip.leave(g);
    }
    expect(fetches).toEqual([]);
    // Swept down to the last row and stopped there.
    await rest(rows[49]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fetches).toEqual([urlOf(rows[49])]);
  });

  it('fetches nothing for a row the pointer or the focus left before resting on it', async () => {
    nextClip.hint(rows[0]);
    await vi.advanceTimersByTimeAsync(REST_MS - 1);
    nextClip.leave(rows[0]);
    // Leaving a row it never came to changes nothing for the one it rests on.
    nextClip.hint(rows[1]);
    nextClip.leave(rows[0]);
    await vi.advanceTimersByTimeAsync(REST_MS);
    expect(fetches).toEqual([urlOf(rows[1])]);
  });

  it('fetches one clip at a time: resting on another row cancels the one still on its way, which is not decoded', async () => {
    holdAnswers = true;
    await rest(rows[0]);
    await rest(rows[1]);
    expect(fetches).toEqual([urlOf(rows[0]), urlOf(rows[1])]);
    expect(signals.map((s) => s?.aborted)).toEqual([true, false]);
    await rest(rows[2]);
    expect(signals.map((s) => s?.aborted)).toEqual([true, true, false]);
    held.splice(0).forEach((answer) => answer());
    await settle();
    // Only the clip of the row the pointer is on was decoded; the cancelled bodies were dropped.
    expect(output().decoded).toHaveLength(1);
    play(rows[2]);
    expect(output().sources).toHaveLength(1);
    expect(fetches).toHaveLength(3);
  });

  it('never cancels the fetch of a clip that was played, as the pointer moves on to rest on another row', async () => {
    holdAnswers = true;
    await rest(rows[0]);
    play(rows[0]);
    await rest(rows[1]);
    expect(signals.map((s) => s?.aborted)).toEqual([false, false]);
    held.splice(0).forEach((answer) => answer());
    await settle();
    expect(output().sources).toHaveLength(1);
    await clockMoves();
    expect(usePlayerStore.getState().audioId).toBe('row0');
  });

  it("fetches a row's clip as its menu opens, and keeps it while the focus moves through the menu: Play there starts at the press", async () => {
    const g = rows[3];
    nextClip.menu(g);
    expect(fetches).toEqual([urlOf(g)]);
    // Each item the pointer comes over takes the focus: the row hears a leave and a hint, never resting long.
    for (let i = 0; i < 5; i++) {
      nextClip.leave(g);
      nextClip.hint(g);
      await vi.advanceTimersByTimeAsync(REST_MS / 2);
    }
    await vi.advanceTimersByTimeAsync(REST_MS);
    expect(fetches).toEqual([urlOf(g)]);
    expect(signals[0]?.aborted).toBe(false);
    play(g);
    expect(output().sources).toHaveLength(1);
    expect(opened).toEqual([]);
    await clockMoves();
    expect(opened).toEqual([{ autoPlay: false, started: 1 }]);
  });

  it.each([
    ['a clip longer than the limit', { duration: AHEAD_LONGEST_S + 1 }],
    ['a clip of unknown length', { duration: undefined }],
    ['a generation still running', { status: 'generating' }],
    ['a failed generation', { status: 'failed' }],
  ])('fetches nothing ahead for %s, by a rest on its row or its menu', async (_, over) => {
    await rest(generation(over));
    nextClip.menu(generation(over));
    await vi.advanceTimersByTimeAsync(REST_MS);
    expect(fetches).toEqual([]);
  });
});
