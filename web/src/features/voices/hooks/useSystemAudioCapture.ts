import { useCallback, useEffect, useRef, useState } from 'react';
import { usePlatform } from '@/platform';

export interface SystemAudioCaptureOptions {
  maxDurationSeconds?: number;
  onRecordingComplete?: (blob: Blob, seconds: number) => void;
}

const TICK_MS = 100;
const message = (err: unknown, fallback: string) => (err instanceof Error && err.message ? err.message : typeof err === 'string' && err ? err : fallback);

/** Records what the system plays, through the shell's loopback capture. */
export function useSystemAudioCapture({ maxDurationSeconds = 29, onRecordingComplete }: SystemAudioCaptureOptions = {}) {
  const { metadata, audio } = usePlatform();
  const native = metadata.isNativeShell;
  const [isRecording, setIsRecording] = useState(false);
  const [duration, setDuration] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [isSupported, setIsSupported] = useState(false);

  const active = useRef(false);
  const startedAt = useRef(0);
  const ticker = useRef<ReturnType<typeof setInterval> | null>(null);
  const onComplete = useRef(onRecordingComplete);
  onComplete.current = onRecordingComplete;

  useEffect(() => {
    let live = true;
    audio.isSystemAudioSupported().then(
      (supported) => live && setIsSupported(!!supported),
      () => live && setIsSupported(false),
    );
    return () => {
      live = false;
    };
  }, [audio]);

  const stopTicker = useCallback(() => {
    if (ticker.current !== null) clearInterval(ticker.current);
    ticker.current = null;
  }, []);

  const stopRecording = useCallback(async () => {
    if (!native || !active.current) return;
    setIsRecording(false);
    active.current = false;
    stopTicker();
    try {
      const wav = await audio.stopSystemAudioCapture();
      onComplete.current?.(wav, (Date.now() - startedAt.current) / 1000);
    } catch (err) {
      setError(message(err, 'Failed to stop system audio capture.'));
    }
  }, [audio, native, stopTicker]);

  const startRecording = useCallback(async () => {
    if (!native) {
      setError('System audio capture is only available in the desktop app.');
      return;
    }
    if (!isSupported) {
      setError('System audio capture is not supported on this platform.');
      return;
    }
    setError(null);
    setDuration(0);
    try {
      await audio.startSystemAudioCapture(maxDurationSeconds);
      setIsRecording(true);
      active.current = true;
      startedAt.current = Date.now();
      stopTicker();
      ticker.current = setInterval(() => {
        const elapsed = (Date.now() - startedAt.current) / 1000;
        setDuration(elapsed);
        if (elapsed >= maxDurationSeconds) void stopRecording();
      }, TICK_MS);
    } catch (err) {
      setError(message(err, 'Failed to start system audio capture. Please check permissions.'));
      setIsRecording(false);
    }
  }, [audio, isSupported, maxDurationSeconds, native, stopRecording, stopTicker]);

  const cancelRecording = useCallback(async () => {
    if (active.current && native) {
      active.current = false;
      try {
        await audio.stopSystemAudioCapture();
      } catch (err) {
        setError(message(err, 'Failed to stop system audio capture.'));
      }
    }
    active.current = false;
    setIsRecording(false);
    setDuration(0);
    stopTicker();
  }, [audio, native, stopTicker]);

  useEffect(
    () => () => {
      stopTicker();
      if (active.current && native) {
        active.current = false;
        audio.stopSystemAudioCapture().catch((err) => console.error('Error stopping audio capture on unmount:', err));
      }
    },
    [audio, native, stopTicker],
  );

  return { isRecording, duration, error, isSupported, startRecording, stopRecording, cancelRecording };
}
