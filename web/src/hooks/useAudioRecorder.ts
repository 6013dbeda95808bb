import { useCallback, useEffect, useRef, useState } from 'react';
import { recordedFile, type RecordedFile } from '@/lib/audio/duration';
import { preparePcmContext, startMediaRecorderTake, startPcmTake, type PcmContext, type Take } from '@/lib/audio/takes';
import { NativeTake, type TakeName } from '@/lib/audio/nativeTake';
import { convertToWav } from '@/lib/audio/wav';
import { usePlatform } from '@/platform';

export interface AudioRecorderOptions {
  /** The take stops by itself once this many seconds have passed; without it a take has no limit. */
  maxDurationSeconds?: number;
  /** The WAV of the take (the unconverted recording when conversion failed) and its wall-clock seconds. */
  onRecordingComplete?: (blob: Blob, seconds: number) => void;
  /**
   * In the app: the take the shell recorded up to the moment its microphone failed (it went away mid-take), after
   * `error` was set. Without this option such a take is dropped.
   */
  onRecordingFailed?: (blob: Blob, seconds: number) => void;
  /** In the app: the samples as they are recorded (16-bit mono), for work that can start before the take ends. */
  onAudio?: (samples: Int16Array, sampleRate: number) => void;
  /** In the app: the rate the shell records at (48 kHz unless given). */
  sampleRate?: number;
  /** In the app: 'hotkey' records nothing itself but reads the take the shell began at the dictation chord. */
  take?: TakeName;
}

export interface AudioRecorder {
  isRecording: boolean;
  /** Seconds since the take started, updated every 100 ms. */
  duration: number;
  error: string | null;
  startRecording: () => Promise<void>;
  stopRecording: () => void;
  cancelRecording: () => void;
}

const TICK_MS = 100;
const NATIVE_SAMPLE_RATE = 48000;

const BROWSER_MEDIA_DEVICES_MESSAGE =
  'Microphone access requires a secure context (HTTPS or localhost) and microphone permission in your browser.';

/** How takes are recorded here: MediaRecorder where the web view has one, else raw PCM through Web Audio. */
export type TakeEngine = 'media-recorder' | 'pcm';

export function chooseTakeEngine(): TakeEngine {
  return typeof MediaRecorder === 'function' ? 'media-recorder' : 'pcm';
}

/**
 * WebKitGTK has a MediaRecorder whose constructor refuses every stream ("unsupported on this platform");
 * such a web view records PCM instead, with the same WAV at the end.
 */
async function startTake(media: MediaStream, onError: (message: string) => void, pcm: PcmContext | null): Promise<Take> {
  if (!pcm) {
    try {
      return startMediaRecorderTake(media, onError);
    } catch (err) {
      if (!(err instanceof Error && err.name === 'NotSupportedError')) throw err;
    }
  }
  return startPcmTake(media, pcm ?? preparePcmContext());
}

/** A finished microphone take as a sample file, named by what it really holds. */
export function recordingFile(blob: Blob, seconds: number, now = Date.now()): RecordedFile {
  const wav = blob.type === 'audio/wav';
  return recordedFile(blob, `recording-${now}.${wav ? 'wav' : 'webm'}`, wav ? 'audio/wav' : blob.type || 'audio/webm', seconds);
}

const delay = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** The browser's microphones (in the app the shell records instead). */
async function mediaDevices(): Promise<MediaDevices> {
  if (typeof navigator === 'undefined') {
    throw new Error('The navigator interface is unavailable. The app shell may be misconfigured.');
  }
  const ready = () => !!navigator.mediaDevices && typeof navigator.mediaDevices.getUserMedia === 'function';
  if (!ready()) await delay(100);
  if (!ready()) {
    console.log(
      'MediaDevices check:',
      typeof navigator !== 'undefined',
      !!navigator.mediaDevices,
      typeof navigator.mediaDevices?.getUserMedia === 'function',
    );
    throw new Error(BROWSER_MEDIA_DEVICES_MESSAGE);
  }
  return navigator.mediaDevices;
}

/**
 * The microphone with echo cancellation, noise suppression and gain control; a web view that refuses those
 * constraints (WebKitGTK answers "Invalid constraint") records the plain stream instead of failing the take.
 */
async function openMicrophone(devices: MediaDevices): Promise<MediaStream> {
  try {
    return await devices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
  } catch (err) {
    const name = err instanceof Error ? err.name : '';
    const text = err instanceof Error ? err.message : String(err);
    if (name !== 'OverconstrainedError' && !/constraint/i.test(text)) throw err;
    return devices.getUserMedia({ audio: true });
  }
}

/** Records the microphone; the result arrives through `onRecordingComplete` once the take is converted. */
export function useAudioRecorder({
  maxDurationSeconds,
  onRecordingComplete,
  onRecordingFailed,
  onAudio,
  sampleRate,
  take: takeName,
}: AudioRecorderOptions = {}): AudioRecorder {
  const { metadata, shell } = usePlatform();
  const [isRecording, setIsRecording] = useState(false);
  const [duration, setDuration] = useState(0);
  const [error, setError] = useState<string | null>(null);

  const take = useRef<Take | null>(null);
  const stream = useRef<MediaStream | null>(null);
  const ticker = useRef<ReturnType<typeof setInterval> | null>(null);
  const startedAt = useRef(0);
  const cancelled = useRef(false);
  const onComplete = useRef(onRecordingComplete);
  onComplete.current = onRecordingComplete;
  const onFailed = useRef(onRecordingFailed);
  onFailed.current = onRecordingFailed;
  const onSamples = useRef(onAudio);
  onSamples.current = onAudio;
  // In the app the shell records: the web view's microphone starts too late for dictation.
  const native = useRef<NativeTake | null>(null);

  const stopTicker = useCallback(() => {
    if (ticker.current !== null) clearInterval(ticker.current);
    ticker.current = null;
  }, []);

  const stopTracks = useCallback(() => {
    stream.current?.getTracks().forEach((track) => track.stop());
    stream.current = null;
  }, []);

  const finish = useCallback(
    async (current: Take) => {
      // The take's length ends with the stop, not with the hand-over of its last frames.
      const seconds = (Date.now() - startedAt.current) / 1000;
      let blob = await current.stop();
      if (take.current === current) take.current = null;
      stopTracks();
      if (cancelled.current) return;
      if (blob.type !== 'audio/wav') {
        try {
          blob = await convertToWav(blob);
        } catch (err) {
          console.error('Error converting audio to WAV:', err);
        }
      }
      onComplete.current?.(blob, seconds);
    },
    [stopTracks],
  );

  const finishNative = useCallback(async (current: NativeTake) => {
    let result;
    try {
      result = await current.stop();
    } catch (err) {
      if (!cancelled.current) setError(err instanceof Error && err.message ? err.message : String(err));
      return;
    }
    if (cancelled.current) return;
    if (result.error) {
      setError(result.error);
      if (result.seconds > 0) onFailed.current?.(result.wav, result.seconds);
      return;
    }
    onComplete.current?.(result.wav, result.seconds);
  }, []);

  const stopRecording = useCallback(() => {
    const current = take.current;
    const shellTake = native.current;
    stopTicker();
    setIsRecording(false);
    if (current) void finish(current);
    take.current = null;
    native.current = null;
    if (shellTake) void finishNative(shellTake);
  }, [finish, finishNative, stopTicker]);

  const startNative = useCallback(async () => {
    const current = new NativeTake(shell.invoke, takeName, (samples, rate) => onSamples.current?.(samples, rate));
    try {
      if (!takeName) await shell.invoke('start_microphone_take', { sampleRate: sampleRate ?? NATIVE_SAMPLE_RATE });
      await current.read();
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : typeof err === 'string' && err ? err : 'Failed to access microphone. Please check permissions.');
      setIsRecording(false);
      return;
    }
    // The take never began (no microphone, say): the shell says why.
    if (current.error && current.total === 0) {
      setError(current.error);
      setIsRecording(false);
      return;
    }
    native.current = current;
    setIsRecording(true);
    startedAt.current = Date.now() - current.seconds * 1000;
    setDuration(current.seconds);
    stopTicker();
    ticker.current = setInterval(() => {
      if (native.current !== current) return;
      void current
        .read()
        .then(() => {
          if (native.current !== current) return;
          setDuration(current.seconds);
          // The microphone went away mid-take: the take ends here with the reason, keeping what it recorded.
          if (current.error) stopRecording();
          else if (maxDurationSeconds !== undefined && current.seconds >= maxDurationSeconds) stopRecording();
        })
        .catch(() => {});
    }, TICK_MS);
  }, [maxDurationSeconds, sampleRate, shell, stopRecording, stopTicker, takeName]);

  const startRecording = useCallback(async () => {
    setError(null);
    cancelled.current = false;
    setDuration(0);
    if (metadata.isNativeShell) return startNative();
    let pcm: PcmContext | null = null;
    try {
      const devices = await mediaDevices();
      // The PCM path's audio context gets ready while the microphone opens: whatever is said before both are
      // up is not in the take.
      pcm = chooseTakeEngine() === 'pcm' ? preparePcmContext() : null;
      const media = await openMicrophone(devices);
      stream.current = media;
      const onTakeError = (message: string) => {
        setError(message);
      };
      const started = await startTake(media, onTakeError, pcm);
      pcm = null;
      take.current = started;
      setIsRecording(true);
      startedAt.current = started.startedAt ?? Date.now();
      stopTicker();
      ticker.current = setInterval(() => {
        const elapsed = (Date.now() - startedAt.current) / 1000;
        setDuration(elapsed);
        if (maxDurationSeconds !== undefined && elapsed >= maxDurationSeconds && take.current) stopRecording();
      }, TICK_MS);
    } catch (err) {
      pcm?.close();
      stopTracks();
      take.current = null;
      setError(err instanceof Error && err.message ? err.message : 'Failed to access microphone. Please check permissions.');
      setIsRecording(false);
    }
  }, [maxDurationSeconds, metadata.isNativeShell, startNative, stopRecording, stopTicker, stopTracks]);

  const cancelRecording = useCallback(() => {
    cancelled.current = true;
    take.current?.cancel();
    take.current = null;
    native.current?.cancel();
    native.current = null;
    setIsRecording(false);
    setDuration(0);
    stopTracks();
    stopTicker();
  }, [stopTicker, stopTracks]);

  // Leaving ends the take without a result: nobody is left to receive it.
  useEffect(
    () => () => {
      cancelled.current = true;
      take.current?.cancel();
      take.current = null;
      native.current?.cancel();
      native.current = null;
      stopTicker();
      stopTracks();
    },
    [stopTicker, stopTracks],
  );

  return { isRecording, duration, error, startRecording, stopRecording, cancelRecording };
}
