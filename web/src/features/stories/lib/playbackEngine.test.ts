// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { StoryItem } from '@/lib/api/types';
import { useServerStore } from '@/stores/serverStore';
import { useStoryStore } from '../stores/storyStore';
import { activeClipsAt, bufferKey, clipGain, createPlaybackEngine, planSource, storyTimeAt, type PlaybackStore } from './playbackEngine';

const clip = (over: Partial<StoryItem>): StoryItem => ({
  id: 'c',
  generation_id: 'g',
  version_id: null,
  start_time_ms: 0,
  track: 0,
  volume: 1,
  duration: 2,
  profile_id: 'p',
  profile_name: 'Anna',
  language: 'en',
  text: 'x',
  ...over,
});

describe('clock and plan', () => {
  const anchors = { contextTime: 10, storyTimeMs: 2000 };

  it.each([
    [10, 2000],
    [10.5, 2500],
    [12.25, 4250],
  ])('context time %s is story time %s', (ctx, story) => {
    expect(storyTimeAt(anchors, ctx)).toBe(story);
  });

  it('reads 0 while not anchored', () => {
    expect(storyTimeAt({ contextTime: null, storyTimeMs: 5 }, 3)).toBe(0);
  });

  it('plays a clip trimmed 500/250 at 4 s from 0.5 s into its audio for duration − 0.75 s', () => {
    const c = clip({ start_time_ms: 4000, trim_start_ms: 500, trim_end_ms: 250, duration: 3 });
    // Story time 4 s is context time 12 s.
    expect(planSource(c, 4000, 11.9, anchors)).toEqual({ when: 12, offset: 0.5, length: 2.25 });
  });

  it('seeking into the middle of a clip starts it at once at the matching point', () => {
    const c = clip({ start_time_ms: 1000, trim_start_ms: 200, duration: 3 });
    const plan = planSource(c, 2500, 10.5, anchors);
    expect(plan.when).toBe(10.5);
    expect(plan.offset).toBeCloseTo(1.7);
    expect(plan.length).toBeCloseTo(1.3);
  });

  it.each([
    [999, []],
    [1000, ['a']],
    [2499, ['a', 'b']],
    [2500, ['b']],
    [3000, []],
  ])('at %s ms the active clips are %j (trims count)', (t, ids) => {
    const clips = [
      clip({ id: 'a', start_time_ms: 1000, duration: 2, trim_end_ms: 500 }),
      clip({ id: 'b', start_time_ms: 2000, duration: 1.5, trim_start_ms: 500, track: 1 }),
    ];
    expect(activeClipsAt(clips, t).map((c) => c.id)).toEqual(ids);
  });

  it.each([
    [0.5, 0.5],
    [2, 2],
    [3, 2],
    [-1, 0],
    [undefined, 1],
    ['1', 1],
    [NaN, 1],
  ])('volume %s plays at gain %s', (v, g) => expect(clipGain(v)).toBe(g));

  it('caches takes by version, else by generation', () => {
    expect(bufferKey({ generation_id: 'g', version_id: null })).toBe('g');
    expect(bufferKey({ generation_id: 'g', version_id: 'v1' })).toBe('v:v1');
  });
});

// A Web Audio stand-in that records what was scheduled.
class FakeNode {
  connected: unknown[] = [];
  connect(n: unknown) {
    this.connected.push(n);
  }
  disconnect() {
    this.connected = [];
  }
}
class FakeGain extends FakeNode {
  gain = { value: 1 };
}
class FakeSource extends FakeNode {
  buffer: unknown = null;
  onended: (() => void) | null = null;
  started: [number, number, number] | null = null;
  stopped = false;
  start(when: number, offset: number, length: number) {
    this.started = [when, offset, length];
  }
  stop() {
    this.stopped = true;
  }
}
class FakeContext {
  currentTime = 0;
  sampleRate = 48000;
  state = 'suspended';
  destination = {};
  sources: FakeSource[] = [];
  gains: FakeGain[] = [];
  closed = false;
  resume = vi.fn(async () => {
    this.state = 'running';
  });
  createGain() {
    const g = new FakeGain();
    this.gains.push(g);
    return g;
  }
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  async decodeAudioData(bytes: ArrayBuffer) {
    return { duration: bytes.byteLength } as unknown as AudioBuffer;
  }
  async close() {
    this.closed = true;
  }
}

function setup() {
  const ctx = new FakeContext();
  const frames: FrameRequestCallback[] = [];
  const logs: unknown[][] = [];
  const fetches = new Map<string, { resolve: (b: ArrayBuffer) => void; reject: (e: Error) => void }>();
  const output = { held: 0 };
  const store: PlaybackStore = {
    get: () => useStoryStore.getState(),
    setCurrentTime: (ms) => useStoryStore.setState({ currentTimeMs: ms }),
    setPlaybackTiming: (c, s) => useStoryStore.getState().setPlaybackTiming(c, s),
    stop: () => useStoryStore.getState().stop(),
    pause: () => useStoryStore.getState().pause(),
  };
  const engine = createPlaybackEngine({
    store,
    createContext: () => ctx as unknown as AudioContext,
    holdOutput: () => {
      output.held++;
      let released = false;
      return () => {
        if (!released) output.held--;
        released = true;
      };
    },
    fetchAudio: (url) => new Promise((resolve, reject) => fetches.set(url, { resolve, reject })),
    requestFrame: (cb) => frames.push(cb),
    cancelFrame: (id) => {
      frames[id - 1] = () => {};
    },
    log: (...args) => logs.push(args),
  });
  const unsubscribe = useStoryStore.subscribe(() => engine.sync());
  cleanups.push(() => {
    unsubscribe();
    engine.dispose();
  });
  const load = async (url: string, seconds = 1) => {
    fetches.get(url)!.resolve(new ArrayBuffer(seconds));
    await vi.waitFor(() => expect(logs.some((l) => l[0] === '[StoryPlayback] Preloaded buffer:' && url.endsWith(String(l[1]).replace('v:', '')))).toBe(true));
  };
  const runFrame = (at: number) => {
    ctx.currentTime = at;
    const pending = frames.splice(0);
    for (const f of pending) f(at * 1000);
  };
  const logged = (text: string) => logs.filter((l) => l[0] === text).length;
  return { ctx, engine, load, runFrame, logged, fetches, frames, unsubscribe, output };
}

const base = 'http://127.0.0.1:17493';
const cleanups: (() => void)[] = [];
afterEach(() => cleanups.splice(0).forEach((f) => f()));
beforeEach(() => {
  useServerStore.setState({ serverUrl: base });
  useStoryStore.getState().stop();
});

describe('story playback engine', () => {
  it('mixes two overlapping clips, each with its own gain, and ends with the story', async () => {
    const { ctx, engine, load, runFrame } = setup();
    const a = clip({ id: 'a', generation_id: 'ga', duration: 2, volume: 0.5 });
    const b = clip({ id: 'b', generation_id: 'gb', duration: 1, start_time_ms: 500, track: 1, volume: 1.5 });
    engine.preload([a, b]);
    await load(`${base}/audio/ga`);
    await load(`${base}/audio/gb`);
    ctx.currentTime = 3;
    useStoryStore.getState().play('s', [a, b]);

    expect(ctx.resume).toHaveBeenCalled();
    expect(useStoryStore.getState().playbackStartContextTime).toBe(3);
    expect(ctx.sources).toHaveLength(1);
    expect(ctx.sources[0].started).toEqual([3, 0, 2]);
    runFrame(3.6);
    expect(ctx.sources).toHaveLength(2);
    expect(ctx.sources[1].started![1]).toBeCloseTo(0.1);
    const master = ctx.gains[0];
    const gainOf = (s: FakeSource) => (s.connected[0] as FakeGain).gain.value;
    expect([gainOf(ctx.sources[0]), gainOf(ctx.sources[1])]).toEqual([0.5, 1.5]);
    expect((ctx.sources[1].connected[0] as FakeGain).connected).toEqual([master]);
    expect(useStoryStore.getState().currentTimeMs).toBeCloseTo(600);

    // b ends by itself; at 2.0 s a is no longer active and is stopped; the end is reached.
    ctx.sources[1].onended!();
    runFrame(5.1);
    expect(ctx.sources[0].stopped).toBe(true);
    expect(engine.activeSourceCount).toBe(0);
    expect(useStoryStore.getState()).toMatchObject({ isPlaying: false, currentTimeMs: 0, playbackStoryId: null });
  });

  it('a clip whose buffer is late is reported once and starts at the later offset when it arrives', async () => {
    const { ctx, engine, load, runFrame, logged } = setup();
    const a = clip({ id: 'a', generation_id: 'ga', version_id: 'v2', duration: 4 });
    engine.preload([a]);
    useStoryStore.getState().play('s', [a]);
    for (let i = 1; i <= 5; i++) runFrame(i * 0.1);
    expect(logged('[StoryPlayback] Buffer not loaded for:')).toBe(1);
    expect(ctx.sources).toHaveLength(0);
    await load(`${base}/audio/version/v2`);
    runFrame(1);
    expect(ctx.sources[0].started).toEqual([1, 1, 3]);
  });

  it('keeps the output awake only while the story plays', async () => {
    const { engine, load, output } = setup();
    const a = clip({ id: 'a', generation_id: 'ga', duration: 30 });
    engine.preload([a]);
    await load(`${base}/audio/ga`);
    expect(output.held).toBe(0); // decoding needs no running output
    useStoryStore.getState().play('s', [a]);
    expect(output.held).toBe(1);
    useStoryStore.getState().seek(5000);
    expect(output.held).toBe(1);
    useStoryStore.getState().pause();
    expect(output.held).toBe(0);
    useStoryStore.getState().play('s', [a]);
    engine.dispose();
    expect(output.held).toBe(0);
  });

  it('pause stops every source and play resumes where it paused; stop then play starts at 0', async () => {
    const { ctx, engine, load, runFrame } = setup();
    const a = clip({ id: 'a', generation_id: 'ga', duration: 30 });
    engine.preload([a]);
    await load(`${base}/audio/ga`);
    useStoryStore.getState().play('s', [a]);
    runFrame(12.3);
    useStoryStore.getState().pause();
    expect(ctx.sources[0].stopped).toBe(true);
    runFrame(20);
    expect(useStoryStore.getState().currentTimeMs).toBeCloseTo(12300);

    useStoryStore.getState().play('s', [a]);
    expect(ctx.sources[1].started![1]).toBeCloseTo(12.3);
    useStoryStore.getState().stop();
    ctx.currentTime = 25;
    useStoryStore.getState().play('s', [a]);
    expect(ctx.sources[2].started).toEqual([25, 0, 30]);
  });

  it('seeking while playing re-anchors and restarts the clip at the new point', async () => {
    const { ctx, engine, load, runFrame } = setup();
    const a = clip({ id: 'a', generation_id: 'ga', duration: 10 });
    engine.preload([a]);
    await load(`${base}/audio/ga`);
    useStoryStore.getState().play('s', [a]);
    runFrame(1);
    useStoryStore.getState().seek(6000);
    expect(ctx.sources[0].stopped).toBe(true);
    expect(ctx.sources[1].started).toEqual([1, 6, 4]);
    runFrame(1.5);
    expect(useStoryStore.getState().currentTimeMs).toBeCloseTo(6500);
  });

  it('edits made while playing are heard only from the next play', async () => {
    const { ctx, engine, load, runFrame } = setup();
    const a = clip({ id: 'a', generation_id: 'ga', duration: 10 });
    engine.preload([a]);
    await load(`${base}/audio/ga`);
    useStoryStore.getState().play('s', [a]);
    engine.preload([{ ...a, start_time_ms: 5000 }]);
    runFrame(1);
    expect(ctx.sources).toHaveLength(1);
    expect(ctx.sources[0].stopped).toBe(false);
  });

  it('going away pauses the story, stops its sources and closes the context', async () => {
    const { ctx, engine, load, runFrame, unsubscribe, frames } = setup();
    const a = clip({ id: 'a', generation_id: 'ga', duration: 10 });
    engine.preload([a]);
    await load(`${base}/audio/ga`);
    useStoryStore.getState().play('s', [a]);
    runFrame(2);
    unsubscribe();
    engine.dispose();
    expect(ctx.closed).toBe(true);
    expect(ctx.sources[0].stopped).toBe(true);
    expect(useStoryStore.getState()).toMatchObject({ isPlaying: false, playbackStoryId: 's' });
    expect(useStoryStore.getState().currentTimeMs).toBeCloseTo(2000);
    expect(frames.length).toBeLessThanOrEqual(1);
  });

  it('a failed fetch leaves the clip silent and drops takes no clip needs any more', async () => {
    const { engine, fetches, load, logged } = setup();
    engine.preload([clip({ id: 'a', generation_id: 'ga' }), clip({ id: 'b', generation_id: 'gb' })]);
    fetches.get(`${base}/audio/gb`)!.reject(new Error('404'));
    await load(`${base}/audio/ga`);
    await vi.waitFor(() => expect(logged('[StoryPlayback] Failed to preload audio:')).toBe(1));
    expect(engine.cachedBufferCount).toBe(1);
    engine.preload([clip({ id: 'c', generation_id: 'gc' })]);
    expect(engine.cachedBufferCount).toBe(0);
    engine.preload([]);
    expect(engine.cachedBufferCount).toBe(0);
  });
});
