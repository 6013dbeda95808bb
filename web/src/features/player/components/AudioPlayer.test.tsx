import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { queryKeys } from '@/lib/query/keys';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform, type Platform } from '@/platform';
import { nextClip, usePlayerStore } from '@/stores/playerStore';
import { apiClient } from '@/lib/api/client';
import type { Generation } from '@/lib/api/types';
import { forgetAudioOutputForTests } from '@/lib/audio/output';
import { forgetAheadForTests } from '../decodeClip';
import { forgetPagePlayerForTests } from '../pagePlayer';
import { AudioPlayer, NO_OUTPUT_ERROR, START_LIMIT_MS, preloadPlayerView } from './AudioPlayer';

// The Web Audio context a view plays through: its clock moves only when the test says the output takes samples.
class FakeContext {
  currentTime = 0;
  constructor(public state: AudioContextState = 'running') {}
  resume = vi.fn(async () => {
    this.state = 'running';
  });
}

// The player a view is given: the page's, when it plays through the page's output.
interface GivenPlayer {
  paused: boolean;
  audioContext: FakeContext;
}

// A stand-in for the waveform view: it records what the bar asks of it and lets the test send its events.
class FakeView {
  constructor(public options: { media?: GivenPlayer; peaks?: unknown; duration?: number } = {}) {}
  handlers = new Map<string, ((...args: unknown[]) => void)[]>();
  playing = false;
  time = 0;
  volume = 1;
  muted = false;
  loads: string[] = [];
  loadArgs: unknown[][] = [];
  calls: string[] = [];
  on(event: string, fn: (...args: unknown[]) => void) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), fn]);
    return () => {};
  }
  emit(event: string, ...args: unknown[]) {
    for (const fn of this.handlers.get(event) ?? []) fn(...args);
  }
  play() {
    this.calls.push(`play@${this.time}`);
    this.playing = true;
    this.emit('play');
    return Promise.resolve();
  }
  pause() {
    this.playing = false;
    this.emit('pause');
  }
  isPlaying = () => (this.options.media ? !this.options.media.paused : this.playing);
  setTime = (t: number) => {
    this.time = t;
  };
  getCurrentTime = () => this.time;
  setVolume = (v: number) => {
    this.volume = v;
  };
  setMuted = (m: boolean) => {
    this.muted = m;
  };
  load = (url: string, ...rest: unknown[]) => {
    this.loads.push(url);
    this.loadArgs.push(rest);
    return Promise.resolve();
  };
  destroy = () => {};
  context: FakeContext | null = null;
  getMediaElement = () => this.options.media ?? (this.context ? { audioContext: this.context } : {});
}

const views: FakeView[] = [];
vi.mock('wavesurfer.js', () => ({
  default: {
    create: (options: FakeView['options']) => {
      const view = new FakeView(options);
      views.push(view);
      return view;
    },
  },
}));

// The bar waits for its waveform box to have a size; jsdom lays nothing out.
const sized = ['clientWidth', 'clientHeight'] as const;
beforeAll(() => {
  for (const key of sized) Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get: () => 100 });
});
afterAll(() => {
  for (const key of sized) delete (HTMLElement.prototype as unknown as Record<string, unknown>)[key];
  vi.unstubAllGlobals();
});
beforeEach(() => {
  views.length = 0;
  forgetPagePlayerForTests();
  forgetAheadForTests();
  usePlayerStore.setState({ volume: 1, isLooping: false });
  usePlayerStore.getState().reset();
});
afterEach(() => vi.restoreAllMocks());

function mount(platform: Platform = createBrowserPlatform(), seed?: (client: ReturnType<typeof createQueryClient>) => void) {
  const client = createQueryClient();
  seed?.(client);
  render(
    <PlatformProvider platform={platform}>
      <QueryClientProvider client={client}>
        <AudioPlayer />
      </QueryClientProvider>
    </PlatformProvider>,
  );
}

async function openAudio(url: string, autoplay: boolean, profileId = '') {
  const s = usePlayerStore.getState();
  act(() => (autoplay ? s.setAudioWithAutoPlay : s.setAudio)(url, 'g1', profileId, 'Hello'));
  await waitFor(() => expect(views[0]?.loads).toContain(url));
  return views[0];
}

const ready = (view: FakeView, length = 4) => act(() => view.emit('ready', length));
const playButton = () => screen.getByRole('button', { name: /^(Play|Pause|Audio not loaded)$/ });

describe('player bar', () => {
  it('is disabled until the audio is ready, autoplays once when asked, and ends by calling onFinish unless looping', async () => {
    mount();
    const onFinish = vi.fn();
    usePlayerStore.getState().setOnFinish(onFinish);
    const view = await openAudio('http://x/audio/g1', true);
    expect(playButton()).toBeDisabled();
    expect(view.calls).toEqual([]);

    ready(view);
    expect(usePlayerStore.getState()).toMatchObject({ duration: 4, shouldAutoPlay: false, isPlaying: true });
    expect(view.calls).toEqual(['play@0']);
    expect(playButton()).toHaveAccessibleName('Pause');

    // Looping: the end starts again from 0 and onFinish stays silent.
    act(() => usePlayerStore.getState().toggleLoop());
    view.time = 4;
    act(() => view.emit('finish'));
    expect(view.calls).toEqual(['play@0', 'play@0']);
    expect(onFinish).not.toHaveBeenCalled();

    act(() => usePlayerStore.getState().toggleLoop());
    act(() => view.emit('finish'));
    expect(onFinish).toHaveBeenCalledTimes(1);
    expect(usePlayerStore.getState().isPlaying).toBe(false);
  });

  it('restarts the same audio from 0 without loading it again; mute goes to 0 and unmute to 1; close keeps the volume', async () => {
    mount();
    const view = await openAudio('http://x/audio/g1', false);
    ready(view);
    expect(view.calls).toEqual([]);
    view.time = 2.5;
    act(() => usePlayerStore.getState().restartCurrentAudio());
    expect(view.calls).toEqual(['play@0']);
    expect(view.loads).toEqual(['http://x/audio/g1']);
    expect(usePlayerStore.getState().shouldRestart).toBe(false);

    act(() => usePlayerStore.getState().setVolume(0.4));
    expect(view.volume).toBe(0.4);
    fireEvent.click(screen.getByRole('button', { name: 'Mute' }));
    expect(usePlayerStore.getState().volume).toBe(0);
    fireEvent.click(screen.getByRole('button', { name: 'Unmute' }));
    expect(usePlayerStore.getState().volume).toBe(1);

    act(() => usePlayerStore.getState().setVolume(0.7));
    fireEvent.click(screen.getByRole('button', { name: 'Close player' }));
    expect(screen.queryByTestId('audio-player')).not.toBeInTheDocument();
    expect(usePlayerStore.getState()).toMatchObject({ audioUrl: null, audioId: null, volume: 0.7 });
  });

  describe("through the page's output", () => {
    // The page's output: it decodes, and builds what the view's player needs; its clock moves when the test says.
    let decoded: ArrayBuffer[] = [];
    let started = 0;
    const samples = [new Float32Array(8), new Float32Array(8)];
    class PageOutput {
      static made: PageOutput[] = [];
      state = 'running';
      currentTime = 0;
      destination = {};
      constructor() {
        PageOutput.made.push(this);
      }
      createGain = () => ({ connect: () => {}, disconnect: () => {}, gain: { value: 1 } });
      createBufferSource = () => ({
        connect: () => {},
        disconnect: () => {},
        playbackRate: { value: 1 },
        start: () => started++,
        stop: () => {},
      });
      decodeAudioData = async (bytes: ArrayBuffer) => {
        decoded.push(bytes);
        return { duration: 2.5, numberOfChannels: 2, getChannelData: (i: number) => samples[i] };
      };
      addEventListener() {}
      suspend = async () => {};
      resume = async () => {};
    }
    let answer: () => void = () => {};
    let fetched: string[] = [];
    beforeEach(() => {
      decoded = [];
      started = 0;
      fetched = [];
      PageOutput.made = [];
      forgetAudioOutputForTests();
      vi.stubGlobal('AudioContext', PageOutput);
      vi.stubGlobal('fetch', async (url: string) => {
        fetched.push(url);
        await new Promise<void>((r) => (answer = r));
        return new Response(new Uint8Array([1, 2, 3]));
      });
    });
    afterEach(() => {
      forgetAudioOutputForTests();
      vi.unstubAllGlobals();
    });

    it('fetches and decodes a clip once, from the moment it is handed over', async () => {
      await preloadPlayerView();
      mount();
      // The clip is asked for before the bar has drawn or made its view.
      act(() => usePlayerStore.getState().setAudioWithAutoPlay('http://x/audio/g1', 'g1', '', 'Hello'));
      expect(fetched).toEqual(['http://x/audio/g1']);
      answer();
      const view = await waitFor(() => {
        expect(views[0]?.loads).toEqual(['http://x/audio/g1']);
        return views[0];
      });
      // The view gets the samples as its peaks and the length, so it neither fetches nor decodes again.
      expect(view.loadArgs).toEqual([[samples, 2.5]]);
      expect(fetched).toEqual(['http://x/audio/g1']);
      expect(decoded).toHaveLength(1);
    });

    it('a clip played from its row that started before the view was made plays on: the view draws it, without starting it again', async () => {
      await preloadPlayerView();
      const url = apiClient.getAudioUrl('g1');
      // A Play from the row, as the history hands it over.
      act(() =>
        nextClip.play({ id: 'g1', status: 'completed', duration: 2.5 } as Generation, (autoPlay) => {
          const store = usePlayerStore.getState();
          if (autoPlay) store.setAudioWithAutoPlay(url, 'g1', '', 'Hello');
          else store.setAudio(url, 'g1', '', 'Hello');
        }),
      );
      answer();
      await waitFor(() => expect(started).toBe(1));
      // Handed to the store once started (the output's clock stands still here: after the bound).
      await waitFor(() => expect(usePlayerStore.getState().audioUrl).toBe(url));
      vi.useFakeTimers();
      try {
        mount();
        await act(async () => {
          await vi.advanceTimersByTimeAsync(20);
        });
        const view = views[0];
        // Made while the clip plays, with its samples: it neither fetches them nor waits for them.
        expect(view.options).toMatchObject({ peaks: samples, duration: 2.5 });
        act(() => view.emit('ready', 2.5));
        expect(view.calls).toEqual([]);
        expect(playButton()).toHaveAccessibleName('Pause');
        // Shown as playing once the output's clock moves, as any start.
        expect(usePlayerStore.getState().isPlaying).toBe(false);
        PageOutput.made[0].currentTime = 0.1;
        act(() => vi.advanceTimersByTime(START_LIMIT_MS / 4));
        expect(usePlayerStore.getState().isPlaying).toBe(true);
        expect(started).toBe(1);
        expect(fetched).toEqual([url]);
        expect(decoded).toHaveLength(1);
      } finally {
        vi.useRealTimers();
      }
    });
  });

  describe('output channels inside the shell', () => {
    const CHANNELS = [
      { id: 'default', name: 'Default', device_ids: [], is_default: true },
      { id: 'phones', name: 'Phones', device_ids: ['device_hp'], is_default: false },
    ];
    function shell(playToDevices: Platform['audio']['playToDevices']) {
      const base = createBrowserPlatform();
      const stopPlayback = vi.fn();
      const platform = {
        ...base,
        metadata: { ...base.metadata, isNativeShell: true },
        audio: { ...base.audio, playToDevices, stopPlayback },
      } as Platform;
      return { platform, stopPlayback };
    }
    const seedLinks = (channelIds: string[]) => (client: ReturnType<typeof createQueryClient>) => {
      client.setQueryData(queryKeys.profileChannels('p1'), { channel_ids: channelIds });
      client.setQueryData(queryKeys.channels(), CHANNELS);
    };
    const audioBytes = new Uint8Array([82, 73, 70, 70]);

    it("plays a routed voice's bytes on the channel's devices, then runs the waveform muted; close stops the devices", async () => {
      const fetched = vi.fn(async () => new Response(audioBytes));
      vi.stubGlobal('fetch', fetched);
      const playToDevices = vi.fn(async () => {});
      const { platform, stopPlayback } = shell(playToDevices);
      mount(platform, seedLinks(['default', 'phones']));
      const view = await openAudio('http://x/audio/g1', false, 'p1');
      ready(view);

      fireEvent.click(playButton());
      await waitFor(() => expect(view.calls).toEqual(['play@0']));
      expect(fetched).toHaveBeenCalledWith('http://x/audio/g1');
      const [bytes, ids] = playToDevices.mock.calls[0] as unknown as [ArrayBuffer, string[]];
      expect([...new Uint8Array(bytes)]).toEqual([...audioBytes]);
      expect(ids).toEqual(['device_hp']);
      expect(view).toMatchObject({ muted: true, volume: 0 });
      // The volume slider does not unmute the visual while the devices play.
      act(() => usePlayerStore.getState().setVolume(0.5));
      expect(view.volume).toBe(0);

      stopPlayback.mockClear();
      fireEvent.click(screen.getByRole('button', { name: 'Close player' }));
      expect(stopPlayback).toHaveBeenCalled();
    });

    it('Pause while an autoplay in the window is still starting pauses it, without playing on the devices', async () => {
      const playToDevices = vi.fn(async () => {});
      mount(shell(playToDevices).platform, seedLinks(['phones']));
      const view = await openAudio('http://x/audio/g1', true, 'p1');
      view.context = new FakeContext('running');
      vi.useFakeTimers();
      try {
        ready(view);
        expect(playButton()).toHaveAccessibleName('Pause');
        expect(usePlayerStore.getState().isPlaying).toBe(false);

        fireEvent.click(playButton());
        expect(view.playing).toBe(false);
        expect(playButton()).toHaveAccessibleName('Play');
        expect(playToDevices).not.toHaveBeenCalled();
      } finally {
        vi.useRealTimers();
      }
    });

    it.each([
      ['linked only to the default channel', ['default'], async () => {}],
      ['a refused device playback', ['phones'], async () => Promise.reject(new Error('No matching devices found'))],
    ])('%s plays in the window, unmuted', async (_, links, answer) => {
      vi.stubGlobal('fetch', vi.fn(async () => new Response(audioBytes)));
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const playToDevices = vi.fn(answer);
      mount(shell(playToDevices).platform, seedLinks(links));
      const view = await openAudio('http://x/audio/g1', false, 'p1');
      ready(view);
      fireEvent.click(playButton());
      await waitFor(() => expect(view.calls).toEqual(['play@0']));
      expect(view).toMatchObject({ muted: false, volume: 1 });
      expect(playToDevices).toHaveBeenCalledTimes(links.includes('phones') ? 1 : 0);
    });
  });

  describe('a start is shown as playing only once the audio clock moves', () => {
    afterEach(() => vi.useRealTimers());

    it.each([
      ['a suspended output that resumes', 'suspended', true],
      ['a running output that takes samples', 'running', true],
      ['an output whose clock never moves', 'running', false],
      ['a suspended output that never resumes', 'suspended', false],
    ] as const)('%s', async (_, state, moves) => {
      mount();
      const view = await openAudio('http://x/audio/g1', true);
      const context = new FakeContext(state);
      if (state === 'suspended') context.resume.mockImplementation(async () => {});
      view.context = context;
      vi.useFakeTimers();
      ready(view);

      // Started but silent so far: the button offers Pause, yet nothing reports playing.
      expect(view.playing).toBe(true);
      expect(playButton()).toHaveAccessibleName('Pause');
      expect(usePlayerStore.getState().isPlaying).toBe(false);
      expect(context.resume).toHaveBeenCalledTimes(state === 'suspended' ? 1 : 0);

      act(() => vi.advanceTimersByTime(START_LIMIT_MS / 4));
      expect(usePlayerStore.getState().isPlaying).toBe(false);
      if (moves) context.currentTime = 0.1;
      act(() => vi.advanceTimersByTime(START_LIMIT_MS));

      expect(usePlayerStore.getState().isPlaying).toBe(moves);
      expect(view.playing).toBe(moves);
      expect(playButton()).toHaveAccessibleName(moves ? 'Pause' : 'Play');
      if (moves) expect(screen.queryByRole('alert')).not.toBeInTheDocument();
      else expect(screen.getByRole('alert')).toHaveTextContent(NO_OUTPUT_ERROR);
    });

    it('a paused start stops waiting; a later start that sounds clears the error', async () => {
      mount();
      const view = await openAudio('http://x/audio/g1', false);
      const context = new FakeContext('running');
      view.context = context;
      vi.useFakeTimers();
      ready(view);
      fireEvent.click(playButton());
      act(() => vi.advanceTimersByTime(START_LIMIT_MS + 100));
      expect(screen.getByRole('alert')).toHaveTextContent(NO_OUTPUT_ERROR);

      fireEvent.click(playButton());
      act(() => vi.advanceTimersByTime(100));
      fireEvent.click(playButton());
      expect(view.playing).toBe(false);
      expect(playButton()).toHaveAccessibleName('Play');
      context.currentTime = 0.2;
      act(() => vi.advanceTimersByTime(START_LIMIT_MS * 2));
      expect(usePlayerStore.getState().isPlaying).toBe(false);

      fireEvent.click(playButton());
      act(() => vi.advanceTimersByTime(100));
      context.currentTime = 0.4;
      act(() => vi.advanceTimersByTime(100));
      expect(usePlayerStore.getState().isPlaying).toBe(true);
      expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    });
  });
});
