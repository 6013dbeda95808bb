import { useQuery } from '@tanstack/react-query';
import { Loader2, Pause, Play, Repeat, Volume2, VolumeX, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type WaveSurfer from 'wavesurfer.js';
import { Button } from '@/components/ui/button';
import { Slider } from '@/components/ui/slider';
import { holdAudioOutput, sharedAudioOutput } from '@/lib/audio/output';
import { formatDuration } from '@/lib/duration';
import { spaceBelongsToTarget } from '@/lib/keyboard/shortcutTarget';
import { channelsQuery, profileChannelsQuery } from '@/lib/query';
import { cn } from '@/lib/utils';
import { usePlatform } from '@/platform';
import { usePlayerStore } from '@/stores/playerStore';
import { decodedClip } from '../decodeClip';
import type { DecodedAudioPlayer } from '../decodedAudioPlayer';
import { outputDeviceIds } from '../deviceOutput';
import { followPlayerStore, pagePlayer } from '../pagePlayer';

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

function themeColour(name: string): string {
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value ? `hsl(${value})` : '#888';
}

function containerReady(el: HTMLElement | null): el is HTMLElement {
  if (!el || !el.isConnected) return false;
  const style = getComputedStyle(el);
  return el.clientWidth > 0 && el.clientHeight > 0 && style.display !== 'none' && style.visibility !== 'hidden';
}

interface GainCarrier {
  getGainNode?: () => GainNode;
}

/** How long a started view may take before its audio clock has to move; then the start counts as failed. */
export const START_LIMIT_MS = 2000;
const START_CHECK_MS = 40;
export const NO_OUTPUT_ERROR = 'Playback error: the audio output did not start';

/**
 * The Web Audio context the view plays through, when it plays through one. Its clock moves only while the output
 * really takes samples, so it tells a start that sounds from one that only looks like it.
 */
function audioContextOf(view: WaveSurfer): AudioContext | null {
  const media = view.getMediaElement() as unknown as { audioContext?: Partial<AudioContext> } | null;
  const context = media?.audioContext;
  return context && typeof context.resume === 'function' && typeof context.currentTime === 'number'
    ? (context as AudioContext)
    : null;
}

/** The waveform view's code, loaded on demand: most sessions open the player late or never. */
const loadView = () => import('wavesurfer.js');

/**
 * Loads the view's code ahead of the first audio, and from then on fetches and decodes each clip from the moment
 * it is handed to the player (or the pointer comes over it), while the page is still drawing the bar; one that is
 * to play starts as soon as it is decoded (pagePlayer).
 */
export function preloadPlayerView(): Promise<unknown> {
  followPlayerStore();
  return loadView();
}

/** The player bar at the bottom of the main window: one waveform, shown while the store holds an audio URL. */
export function AudioPlayer() {
  const platform = usePlatform();
  const isNative = platform.metadata.isNativeShell;
  const audioUrl = usePlayerStore((s) => s.audioUrl);
  const profileId = usePlayerStore((s) => s.profileId);
  const isPlaying = usePlayerStore((s) => s.isPlaying);
  const currentTime = usePlayerStore((s) => s.currentTime);
  const duration = usePlayerStore((s) => s.duration);
  const volume = usePlayerStore((s) => s.volume);
  const isLooping = usePlayerStore((s) => s.isLooping);
  const shouldRestart = usePlayerStore((s) => s.shouldRestart);

  const containerRef = useRef<HTMLDivElement>(null);
  const viewRef = useRef<WaveSurfer | null>(null);
  const [viewReady, setViewReady] = useState(false);
  const [isLoading, setIsLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Set while a started view waits for its audio clock to move: the bar shows it as starting, not as playing.
  const [starting, setStarting] = useState(false);
  const startCheck = useRef<ReturnType<typeof setTimeout> | null>(null);
  const deviceOutput = useRef(false);
  // The page's output and the view's player, when the view plays through that output: clips are decoded there.
  const decoded = useRef<{ output: AudioContext; media: DecodedAudioPlayer } | null>(null);
  // Keeps the page's audio output awake while the view plays (released on pause, finish and teardown).
  const outputHold = useRef<(() => void) | null>(null);
  const releaseOutput = useCallback(() => {
    outputHold.current?.();
    outputHold.current = null;
  }, []);

  const profileChannels = useQuery({ ...profileChannelsQuery(profileId), enabled: isNative && !!profileId });
  const channelIds = profileId ? profileChannels.data?.channel_ids : [];
  const channels = useQuery({ ...channelsQuery(), enabled: isNative && (channelIds?.length ?? 0) > 0 });

  const startView = useCallback((view: WaveSurfer) => {
    view.play()?.catch((e: unknown) => {
      usePlayerStore.getState().setIsPlaying(false);
      setError(`Playback error: ${message(e)}`);
    });
  }, []);

  // 1. The view is made once audio is to be shown, in a container that really has a size.
  useEffect(() => {
    if (!audioUrl || viewRef.current) return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      const attempt = async () => {
        if (cancelled) return;
        if (!containerReady(containerRef.current)) {
          timer = setTimeout(attempt, 50);
          return;
        }
        try {
          const { default: WaveSurferCtor } = await loadView();
          if (cancelled || viewRef.current) return;
          // The view plays through the page's one player on its one audio output (see lib/audio/output and
          // pagePlayer), and is handed each clip decoded there; without an output, it plays through one of its own
          // and decodes by itself.
          const output = sharedAudioOutput();
          const media = output ? pagePlayer(output) : null;
          // A clip started ahead of the view plays on: the view is given its samples to draw.
          const playing = media && !media.paused ? media.clip : null;
          // Otherwise the view starts from an empty player: given one with an address, it would fetch that itself.
          if (media && !playing) media.src = '';
          const view = WaveSurferCtor.create({
            container: containerRef.current,
            waveColor: themeColour('--muted'),
            progressColor: themeColour('--accent'),
            cursorColor: themeColour('--accent'),
            cursorWidth: 3,
            barWidth: 2,
            barRadius: 2,
            height: 80,
            normalize: true,
            interact: true,
            dragToSeek: { debounceTime: 0 },
            mediaControls: false,
            ...(media ? { media: media as unknown as HTMLMediaElement } : { backend: 'WebAudio' as const }),
            ...(playing ? { peaks: playing.peaks, duration: playing.duration } : {}),
          });
          // The page's player outlives the view (a view given its player leaves it alive): it is stopped and
          // emptied, and the next view starts from nothing.
          if (media)
            view.on('destroy', () => {
              media.pause();
              media.src = '';
            });
          wireView(view);
          // It came too late for the start of the clip that plays.
          if (view.isPlaying()) onViewPlay(view);
          decoded.current = output && media ? { output, media } : null;
          viewRef.current = view;
          setViewReady(true);
        } catch (e) {
          setError(`Failed to initialize waveform: ${message(e)}`);
        }
      };
      void attempt();
    });
    return () => {
      cancelled = true;
      cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
    };
    // wireView reads the store itself; the view is made once per opening of the bar.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [audioUrl]);

  const stopStartCheck = useCallback(() => {
    if (startCheck.current) clearTimeout(startCheck.current);
    startCheck.current = null;
    setStarting(false);
  }, []);

  // A play event alone proves nothing: the engine may hold the output suspended, and the clock then stays at 0
  // while the bar would show it running. The store hears "playing" only once the audio clock moves; a start that
  // does not move it within the limit is paused and reported.
  function confirmStart(view: WaveSurfer) {
    const store = usePlayerStore.getState;
    stopStartCheck();
    const context = audioContextOf(view);
    if (!context) {
      store().setIsPlaying(true);
      return;
    }
    const from = context.currentTime;
    if (context.state !== 'running') context.resume().catch(() => {});
    const began = Date.now();
    const check = () => {
      startCheck.current = null;
      if (!view.isPlaying()) {
        setStarting(false);
        return;
      }
      if (context.currentTime > from) {
        setStarting(false);
        setError((e) => (e === NO_OUTPUT_ERROR ? null : e));
        store().setIsPlaying(true);
        return;
      }
      if (Date.now() - began >= START_LIMIT_MS) {
        setStarting(false);
        view.pause();
        store().setIsPlaying(false);
        setError(NO_OUTPUT_ERROR);
        return;
      }
      startCheck.current = setTimeout(check, START_CHECK_MS);
    };
    setStarting(true);
    startCheck.current = setTimeout(check, 0);
  }

  function onViewPlay(view: WaveSurfer) {
    outputHold.current ??= holdAudioOutput();
    confirmStart(view);
  }

  function wireView(view: WaveSurfer) {
    const store = usePlayerStore.getState;
    view.on('loading', (percent) => setIsLoading(percent < 100));
    view.on('ready', (length) => {
      store().setDuration(length);
      setIsLoading(false);
      setError(null);
      view.setVolume(store().volume);
      view.setMuted(false);
      if (store().shouldAutoPlay) {
        store().clearAutoPlayFlag();
        view.play()?.catch((e: unknown) => console.warn('Autoplay refused:', e));
      }
    });
    view.on('play', () => onViewPlay(view));
    view.on('pause', () => {
      releaseOutput();
      stopStartCheck();
      store().setIsPlaying(false);
      store().setCurrentTime(view.getCurrentTime());
    });
    view.on('seeking', (time) => store().setCurrentTime(time));
    view.on('timeupdate', (time) => {
      const length = store().duration;
      if (length > 0 && time >= length) {
        store().setCurrentTime(length);
        if (store().isLooping) {
          view.setTime(0);
          void view.play()?.catch(() => {});
        } else {
          view.pause();
          store().setIsPlaying(false);
        }
        return;
      }
      store().setCurrentTime(time);
    });
    view.on('finish', () => {
      if (store().isLooping) {
        view.setTime(0);
        void view.play()?.catch(() => {});
        return;
      }
      releaseOutput();
      store().setIsPlaying(false);
      store().onFinish?.();
    });
    view.on('error', (e) => {
      setIsLoading(false);
      setError(`Audio error: ${message(e)}`);
    });
    // Silence the scrub noise while the waveform is dragged.
    view.on('dragstart', () => {
      const gain = (view.getMediaElement() as unknown as GainCarrier).getGainNode?.();
      if (!gain) return;
      gain.gain.cancelScheduledValues(gain.context.currentTime);
      gain.gain.setTargetAtTime(0, gain.context.currentTime, 0.002);
    });
    view.on('dragend', () => {
      const gain = (view.getMediaElement() as unknown as GainCarrier).getGainNode?.();
      if (!gain) return;
      gain.gain.cancelScheduledValues(gain.context.currentTime);
      gain.gain.setTargetAtTime(1, gain.context.currentTime, 0.01);
    });
  }

  // 3. Loading follows the URL.
  useEffect(() => {
    const view = viewRef.current;
    if (!view) return;
    deviceOutput.current = false;
    if (!audioUrl) {
      view.pause();
      view.setTime(0);
      setIsLoading(false);
      setError(null);
      usePlayerStore.getState().setDuration(0);
      usePlayerStore.getState().setCurrentTime(0);
      return;
    }
    view.setMuted(false);
    view.setVolume(usePlayerStore.getState().volume);
    const through = decoded.current;
    // A clip started ahead of the view (pagePlayer) plays on: the view only draws it.
    if (!through || through.media.paused || through.media.src !== audioUrl) {
      if (view.isPlaying()) view.pause();
      view.setTime(0);
    }
    setIsLoading(true);
    setError(null);
    usePlayerStore.getState().setCurrentTime(0);
    usePlayerStore.getState().setDuration(0);
    let stale = false;
    const failed = (e: unknown) => {
      if (stale) return;
      setIsLoading(false);
      setError(`Failed to load audio: ${message(e)}`);
    };
    if (!through) {
      view.load(audioUrl).catch(failed);
    } else {
      // A clip started ahead is in the player already, whatever the pointer has had fetched since.
      const started = !through.media.paused && through.media.src === audioUrl ? through.media.clip : null;
      (started ? Promise.resolve(started) : decodedClip(audioUrl, through.output))
        .then((clip) => {
          if (stale) return;
          // Started meanwhile, as soon as it was decoded, the player has it already.
          if (through.media.src !== audioUrl) through.media.prepare(audioUrl, clip.buffer);
          return view.load(audioUrl, clip.peaks, clip.duration);
        })
        .catch(failed);
    }
    return () => {
      stale = true;
    };
  }, [audioUrl, viewReady]);

  // 6. The store drives the view.
  useEffect(() => {
    const view = viewRef.current;
    if (!view || duration <= 0) return;
    if (isPlaying && !view.isPlaying()) startView(view);
    // A view waiting for its clock to move is not playing for the store yet; it is not a view to stop.
    else if (!isPlaying && view.isPlaying() && !startCheck.current) view.pause();
  }, [isPlaying, duration, startView]);

  useEffect(() => {
    if (!deviceOutput.current) viewRef.current?.setVolume(volume);
  }, [volume]);

  useEffect(() => {
    const view = viewRef.current;
    if (!shouldRestart || !view || duration <= 0) return;
    view.setTime(0);
    startView(view);
    usePlayerStore.getState().clearRestartFlag();
  }, [shouldRestart, duration, startView]);

  // 9. Space toggles playback unless the key belongs to what has the focus.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.code !== 'Space' || spaceBelongsToTarget(event.target)) return;
      const view = viewRef.current;
      const s = usePlayerStore.getState();
      if (!s.audioUrl || s.duration <= 0 || !view) return;
      event.preventDefault();
      event.stopPropagation();
      if (view.isPlaying()) view.pause();
      else view.play()?.catch((e: unknown) => console.warn('Playback refused:', e));
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, []);

  // Closing the bar releases the view; the next audio gets a fresh one.
  useEffect(() => {
    if (audioUrl) return;
    stopStartCheck();
    releaseOutput();
    viewRef.current?.destroy();
    viewRef.current = null;
    setViewReady(false);
  }, [audioUrl, stopStartCheck, releaseOutput]);
  useEffect(
    () => () => {
      if (startCheck.current) clearTimeout(startCheck.current);
      releaseOutput();
      viewRef.current?.destroy();
      viewRef.current = null;
    },
    [],
  );

  const togglePlay = async () => {
    const view = viewRef.current;
    if (!view) return;
    const devices = outputDeviceIds(isNative, channelIds, channels.data);
    if (devices) {
      // A view still starting shows Pause too: its click pauses rather than starting the devices over it.
      if (usePlayerStore.getState().isPlaying || view.isPlaying()) {
        platform.audio.stopPlayback();
        view.pause();
        return;
      }
      try {
        platform.audio.stopPlayback();
        if (devices.length > 0) {
          const response = await fetch(audioUrl as string);
          if (!response.ok) throw new Error(`HTTP ${response.status}`);
          await platform.audio.playToDevices(await response.arrayBuffer(), devices);
          deviceOutput.current = true;
          view.setVolume(0);
          view.setMuted(true);
          startView(view);
          return;
        }
      } catch (e) {
        console.warn('Device playback failed, playing in the window:', e);
        deviceOutput.current = false;
      }
    }
    if (view.isPlaying()) {
      view.pause();
      return;
    }
    if (!deviceOutput.current) {
      view.setMuted(false);
      view.setVolume(usePlayerStore.getState().volume);
    }
    startView(view);
  };

  const close = () => {
    if (deviceOutput.current && isNative) platform.audio.stopPlayback();
    const view = viewRef.current;
    if (view) {
      view.pause();
      view.setTime(0);
    }
    usePlayerStore.getState().reset();
  };

  if (!audioUrl) return null;

  const notLoaded = duration <= 0 && !isLoading;
  const playLabel = notLoaded ? 'Audio not loaded' : isPlaying || starting ? 'Pause' : 'Play';
  const position = duration > 0 ? (currentTime / duration) * 100 : 0;
  const volumePercent = Math.round(volume * 100);

  return (
    <div
      className="fixed inset-x-0 bottom-0 z-40 border-t bg-background/95 backdrop-blur"
      data-testid="audio-player"
      role="region"
      aria-label="Audio player"
    >
      <div className="mx-auto flex max-w-[1800px] items-center gap-4 py-3 pl-24 pr-8">
        <Button
          size="icon"
          className="h-10 w-10 shrink-0 rounded-full"
          onClick={() => void togglePlay()}
          disabled={isLoading || duration <= 0}
          title={notLoaded ? 'Audio not loaded' : undefined}
          aria-label={playLabel}
        >
          {isLoading || starting ? <Loader2 className="animate-spin" /> : isPlaying ? <Pause /> : <Play />}
        </Button>
        <div className="min-w-0 flex-1">
          <div ref={containerRef} className="h-20 w-full" data-testid="waveform" />
          <Slider
            className="mt-1"
            min={0}
            max={100}
            step={0.1}
            value={[position]}
            aria-label="Playback position"
            aria-valuetext={`${formatDuration(currentTime)} of ${formatDuration(duration)}`}
            onValueChange={([v]) => {
              const view = viewRef.current;
              if (!view || duration <= 0) return;
              view.seekTo(v / 100);
            }}
          />
          {error && (
            <p className="mt-1 text-xs text-destructive" role="alert">
              {error}
            </p>
          )}
        </div>
        <span className="shrink-0 font-mono text-xs tabular-nums text-muted-foreground" data-testid="player-time">
          {formatDuration(currentTime)} / {formatDuration(duration)}
        </span>
        <Button
          variant="ghost"
          size="icon"
          className={cn('shrink-0', isLooping && 'text-accent')}
          title="Toggle loop"
          aria-label={isLooping ? 'Stop looping' : 'Loop'}
          aria-pressed={isLooping}
          onClick={() => usePlayerStore.getState().toggleLoop()}
        >
          <Repeat />
        </Button>
        <div className="flex w-36 shrink-0 items-center gap-2" role="group" aria-label="Volume">
          <Button
            variant="ghost"
            size="icon"
            aria-label={volume > 0 ? 'Mute' : 'Unmute'}
            onClick={() => usePlayerStore.getState().setVolume(volume > 0 ? 0 : 1)}
          >
            {volume > 0 ? <Volume2 /> : <VolumeX />}
          </Button>
          <Slider
            min={0}
            max={100}
            step={1}
            value={[volumePercent]}
            aria-label="Volume"
            onValueChange={([v]) => usePlayerStore.getState().setVolume(v / 100)}
          />
          <span className="sr-only">Volume level, {volumePercent}%</span>
        </div>
        <Button variant="ghost" size="icon" className="shrink-0" title="Close player" aria-label="Close player" onClick={close}>
          <X />
        </Button>
      </div>
    </div>
  );
}
