import { useCallback, useEffect, useRef, useState } from 'react';
import { recordedFile, type RecordedFile } from '@/lib/audio/duration';
import { preparePcmContext, startMediaRecorderTake, startPcmTake, type PcmContext, type Take } from '@/lib/audio/takes';
import { convertToWav } from '@/lib/audio/wav';
import { usePlatform } from '@/platform';

export interface AudioRecorderOptions {
  /** The take stops by itself once this many seconds have passed; without it a take has no limit. */
  maxDurationSeconds?: number;
  /** The WAV of the take (the unconverted recording when conversion failed) and its wall-clock seconds. */
  onRecordingComplete?: (blob: Blob, seconds: number) => void;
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

const NATIVE_MEDIA_DEVICES_MESSAGE =
  'Microphone access is not available. Please check:\n' +
  '1. The app has microphone permission in your system settings (on macOS: System Settings > Privacy & Security > Microphone)\n' +
  '2. You restarted the app after granting the permission\n' +
  '3. Your system web view supports microphone capture';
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

async function mediaDevices(isNativeShell: boolean): Promise<MediaDevices> {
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
      isNativeShell,
    );
    throw new Error(isNativeShell ? NATIVE_MEDIA_DEVICES_MESSAGE : BROWSER_MEDIA_DEVICES_MESSAGE);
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
export function useAudioRecorder({ maxDurationSeconds, onRecordingComplete }: AudioRecorderOptions = {}): AudioRecorder {
  const { metadata } = usePlatform();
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

  const stopRecording = useCallback(() => {
    const current = take.current;
    stopTicker();
    setIsRecording(false);
    if (current) void finish(current);
    take.current = null;
  }, [finish, stopTicker]);

  const startRecording = useCallback(async () => {
    setError(null);
    cancelled.current = false;
    setDuration(0);
    let pcm: PcmContext | null = null;
    try {
      const devices = await mediaDevices(metadata.isNativeShell);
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
  }, [maxDurationSeconds, metadata.isNativeShell, stopRecording, stopTicker, stopTracks]);

  const cancelRecording = useCallback(() => {
    cancelled.current = true;
    take.current?.cancel();
    take.current = null;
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
      stopTicker();
      stopTracks();
    },
    [stopTicker, stopTracks],
  );

  return { isRecording, duration, error, startRecording, stopRecording, cancelRecording };
}
