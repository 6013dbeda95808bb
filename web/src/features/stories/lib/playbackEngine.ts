import { apiClient } from '@/lib/api/client';
import { holdAudioOutput, sharedAudioOutput } from '@/lib/audio/output';
import type { StoryItem } from '@/lib/api/types';
import { effectiveLengthMs } from './timeline';
import { loadClipAudio } from './waveformPeaks';

// Plays a story in the page: every clip is a buffer source on one audio context, scheduled against a story
// clock anchored to the context's clock. Only clips sounding at the current story time own audio nodes.

type Clip = Pick<
  StoryItem,
  'id' | 'generation_id' | 'version_id' | 'start_time_ms' | 'duration' | 'trim_start_ms' | 'trim_end_ms' | 'volume'
>;

export interface Anchors {
  contextTime: number | null;
  storyTimeMs: number | null;
}

/** A take is cached once however many clips play it. */
export function bufferKey(clip: Pick<StoryItem, 'generation_id' | 'version_id'>): string {
  return clip.version_id ? `v:${clip.version_id}` : clip.generation_id;
}

export function clipAudioUrl(clip: Pick<StoryItem, 'generation_id' | 'version_id'>): string {
  return clip.version_id ? apiClient.getVersionAudioUrl(clip.version_id) : apiClient.getAudioUrl(clip.generation_id);
}

/** Story time (ms) at a context time; 0 while not anchored. */
export function storyTimeAt(anchors: Anchors, contextTime: number): number {
  if (anchors.contextTime === null || anchors.storyTimeMs === null) return 0;
  return anchors.storyTimeMs + (contextTime - anchors.contextTime) * 1000;
}

/** Context time (s) of a story time; 0 while not anchored. */
export function contextTimeOf(anchors: Anchors, storyMs: number): number {
  if (anchors.contextTime === null || anchors.storyTimeMs === null) return 0;
  return anchors.contextTime + (storyMs - anchors.storyTimeMs) / 1000;
}

export function activeClipsAt<C extends Clip>(clips: readonly C[], t: number): C[] {
  return clips.filter((c) => c.start_time_ms <= t && t < c.start_time_ms + effectiveLengthMs(c));
}

export interface SourcePlan {
  /** Context time to start at. */
  when: number;
  /** Seconds into the audio. */
  offset: number;
  /** Seconds to play. */
  length: number;
}

/** Where in its audio a clip starts when it becomes audible at story time t, and for how long it plays. */
export function planSource(clip: Clip, t: number, now: number, anchors: Anchors): SourcePlan {
  const into = Math.max(0, (t - clip.start_time_ms) / 1000);
  const trimStart = (clip.trim_start_ms ?? 0) / 1000;
  const trimEnd = (clip.trim_end_ms ?? 0) / 1000;
  return {
    when: Math.max(now, contextTimeOf(anchors, clip.start_time_ms)),
    offset: trimStart + into,
    length: clip.duration - trimStart - trimEnd - into,
  };
}

export function clipGain(volume: unknown): number {
  return typeof volume === 'number' && Number.isFinite(volume) ? Math.min(Math.max(volume, 0), 2) : 1;
}

/** What the engine reads and writes of the story store. */
export interface PlaybackStore {
  get(): {
    isPlaying: boolean;
    currentTimeMs: number;
    totalDurationMs: number;
    playbackItems: StoryItem[] | null;
    playbackStartContextTime: number | null;
    playbackStartStoryTime: number | null;
  };
  setCurrentTime(ms: number): void;
  setPlaybackTiming(contextTime: number, storyTimeMs: number): void;
  stop(): void;
  pause(): void;
}

export interface EngineDeps {
  store: PlaybackStore;
  createContext?: () => AudioContext;
  /** Keeps the output awake while the story plays; the returned function lets it sleep again. */
  holdOutput?: () => () => void;
  /** Fetches a take's bytes, decoded then on the engine's context; without it, takes come decoded from the
   *  page's shared clip audio (which the timeline's waveforms draw from too). */
  fetchAudio?: (url: string) => Promise<ArrayBuffer>;
  requestFrame?: (cb: FrameRequestCallback) => number;
  cancelFrame?: (id: number) => void;
  log?: (...args: unknown[]) => void;
}

interface Running {
  source: AudioBufferSourceNode;
  gain: GainNode;
  clipId: string;
  generationId: string;
  startMs: number;
  endMs: number;
}

export function createPlaybackEngine(deps: EngineDeps) {
  const {
    store,
    // The page's one output (it sleeps while nothing plays), else one of its own.
    createContext = () => sharedAudioOutput() ?? new AudioContext(),
    holdOutput = holdAudioOutput,
    fetchAudio,
    requestFrame = (cb) => requestAnimationFrame(cb),
    cancelFrame = (id) => cancelAnimationFrame(id),
    // Debug lines: a release build drops the console call (see vite.config.ts).
    log = (...args) => {
      console.log(...args);
    },
  } = deps;

  let context: AudioContext | null = null;
  let master: GainNode | null = null;
  const buffers = new Map<string, AudioBuffer>();
  const loading = new Set<string>();
  const sources = new Map<string, Running>();
  // A clip whose buffer is still loading is tried on every frame; say so once per clip and play.
  const reportedMissing = new Set<string>();
  let neededKeys = new Set<string>();
  let frame: number | null = null;
  let disposed = false;
  let releaseOutput: (() => void) | null = null;

  // Decoding needs the context but not its output running: only playback wakes it.
  function ensureContext(wake = true): AudioContext {
    if (!context) {
      context = createContext();
      master = context.createGain();
      master.gain.value = 1;
      master.connect(context.destination);
      log('[StoryPlayback] Created AudioContext, sample rate:', context.sampleRate);
    }
    if (wake && context.state === 'suspended') context.resume().catch(() => {});
    return context;
  }

  function anchors(): Anchors {
    const s = store.get();
    return { contextTime: s.playbackStartContextTime, storyTimeMs: s.playbackStartStoryTime };
  }

  function stopSource(id: string) {
    const running = sources.get(id);
    if (!running) return;
    running.source.onended = null;
    try {
      running.source.stop();
    } catch {
      // never started or already stopped
    }
    running.source.disconnect();
    running.gain.disconnect();
    sources.delete(id);
  }

  function stopAll() {
    for (const id of [...sources.keys()]) stopSource(id);
  }

  function schedule(t: number) {
    const s = store.get();
    const clips = s.playbackItems ?? [];
    const ctx = context;
    if (!ctx || !master) return;
    const active = activeClipsAt(clips, t);
    const activeIds = new Set(active.map((c) => c.id));
    for (const id of [...sources.keys()]) if (!activeIds.has(id)) stopSource(id);
    const a = anchors();
    for (const clip of active) {
      if (sources.has(clip.id)) continue;
      const key = bufferKey(clip);
      const buffer = buffers.get(key);
      if (!buffer) {
        if (!reportedMissing.has(clip.id)) {
          reportedMissing.add(clip.id);
          log('[StoryPlayback] Buffer not loaded for:', clip.id, key);
        }
        continue;
      }
      reportedMissing.delete(clip.id);
      const plan = planSource(clip, t, ctx.currentTime, a);
      if (!(plan.length > 0)) continue;
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      const gain = ctx.createGain();
      gain.gain.value = clipGain(clip.volume);
      source.connect(gain);
      gain.connect(master);
      const running: Running = {
        source,
        gain,
        clipId: clip.id,
        generationId: clip.generation_id,
        startMs: clip.start_time_ms,
        endMs: clip.start_time_ms + effectiveLengthMs(clip),
      };
      sources.set(clip.id, running);
      source.onended = () => {
        if (sources.get(clip.id) !== running) return;
        sources.delete(clip.id);
        running.gain.disconnect();
        log('[StoryPlayback] Source ended:', clip.id);
      };
      log('[StoryPlayback] Scheduling source:', {
        clipId: clip.id,
        storyTime: t,
        offset: plan.offset,
        when: plan.when,
        length: plan.length,
      });
      source.start(plan.when, plan.offset, plan.length);
    }
  }

  // `frame` keeps its (spent) id while a tick runs, so store changes made by the tick do not start a second loop.
  function tick() {
    const s = store.get();
    if (!s.isPlaying || !context || s.playbackStartContextTime === null || s.playbackStartStoryTime === null) {
      frame = null;
      return;
    }
    const t = storyTimeAt(anchors(), context.currentTime);
    store.setCurrentTime(Math.min(t, s.totalDurationMs));
    schedule(t);
    if (t >= s.totalDurationMs && sources.size === 0) {
      log('[StoryPlayback] Reached end');
      frame = null;
      store.stop();
      return;
    }
    if (frame !== null) frame = requestFrame(tick);
  }

  function startLoop() {
    if (frame !== null || !context) return;
    schedule(storyTimeAt(anchors(), context.currentTime));
    frame = requestFrame(tick);
  }

  function cancelLoop() {
    if (frame !== null) cancelFrame(frame);
    frame = null;
  }

  /** Reacts to the store: a fresh play or seek re-anchors the clock, a pause stops every source. */
  let syncing = false;
  function sync() {
    if (disposed || syncing) return;
    syncing = true;
    try {
      syncNow();
    } finally {
      syncing = false;
    }
  }

  function letOutputSleep() {
    releaseOutput?.();
    releaseOutput = null;
  }

  function syncNow() {
    const s = store.get();
    if (!s.isPlaying) {
      letOutputSleep();
      if (sources.size > 0 || frame !== null) {
        log('[StoryPlayback] Stopping playback');
        log('[StoryPlayback] Stopping all sources');
        stopAll();
        cancelLoop();
      }
      reportedMissing.clear();
      return;
    }
    const clips = s.playbackItems ?? [];
    if (clips.length === 0) return;
    if (s.playbackStartContextTime === null || s.playbackStartStoryTime === null) {
      const ctx = ensureContext();
      log('[StoryPlayback] Setting timing anchors after seek:', { contextTime: ctx.currentTime, storyTime: s.currentTimeMs });
      stopAll();
      reportedMissing.clear();
      store.setPlaybackTiming(ctx.currentTime, s.currentTimeMs);
      schedule(s.currentTimeMs);
    }
    releaseOutput ??= holdOutput();
    startLoop();
  }

  /** Keeps a decoded buffer for every take the story's clips play, and drops the rest. */
  function preload<C extends Pick<StoryItem, 'generation_id' | 'version_id'>>(clips: readonly C[]) {
    if (disposed) return;
    if (clips.length === 0) {
      buffers.clear();
      neededKeys = new Set();
      return;
    }
    const wanted = new Map<string, Pick<StoryItem, 'generation_id' | 'version_id'>>();
    for (const clip of clips) if (!wanted.has(bufferKey(clip))) wanted.set(bufferKey(clip), clip);
    neededKeys = new Set(wanted.keys());
    for (const key of [...buffers.keys()]) if (!neededKeys.has(key)) buffers.delete(key);
    const pass: Promise<void>[] = [];
    for (const [key, clip] of wanted) {
      if (buffers.has(key) || loading.has(key)) continue;
      const url = clipAudioUrl(clip);
      loading.add(key);
      log('[StoryPlayback] Preloading audio buffer:', key, url);
      const decoded = fetchAudio
        ? fetchAudio(url).then((bytes) => ensureContext(false).decodeAudioData(bytes))
        : loadClipAudio(url);
      pass.push(
        decoded
          .then((buffer) => {
            // A story changed meanwhile may no longer need it.
            if (disposed || !neededKeys.has(key)) return;
            buffers.set(key, buffer);
            log('[StoryPlayback] Preloaded buffer:', key, buffer.duration);
          })
          .catch((error: unknown) => log('[StoryPlayback] Failed to preload audio:', key, error))
          .finally(() => loading.delete(key)),
      );
    }
    if (pass.length > 0) void Promise.allSettled(pass).then(() => log('[StoryPlayback] Preloaded', buffers.size));
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    letOutputSleep();
    stopAll();
    cancelLoop();
    master?.disconnect();
    const ctx = context;
    context = null;
    master = null;
    if (ctx) ctx.close().catch(() => {});
    // The anchors belong to the context just closed; a paused story is re-anchored by the next play.
    if (store.get().isPlaying) store.pause();
  }

  return {
    sync,
    preload,
    dispose,
    /** For tests and the benchmark. */
    get activeSourceCount() {
      return sources.size;
    },
    get cachedBufferCount() {
      return buffers.size;
    },
  };
}

export type PlaybackEngine = ReturnType<typeof createPlaybackEngine>;
