import { useCallback, useEffect, useRef, useState } from 'react';
import { apiClient } from '@/lib/api/client';
import { openEventStream, type EventStreamHandle } from '@/lib/sse/eventStream';
import { usePlatform } from '@/platform';

export const SPEAK_START_TIMEOUT_MS = 60_000;
export const SPEAK_END_GRACE_MS = 15_000;
export const SPEAK_CLOCK_MS = 250;

interface Speak {
  generationId: string;
  startedAt: number | null;
}

/** The shell relays the backend's speech events as JSON text; anything unreadable is dropped (null). */
export function readSpeakPayload(payload: unknown): Record<string, unknown> | null {
  if (typeof payload !== 'string') return {};
  try {
    const value: unknown = JSON.parse(payload);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return null;
  }
}

/** Shows and plays the backend's speech while an agent speaks, in the pill window. */
export function useSpeakDisplay() {
  const platform = usePlatform();
  const [speak, setSpeak] = useState<Speak | null>(null);
  const [elapsedMs, setElapsedMs] = useState(0);
  const speakRef = useRef<Speak | null>(null);
  const stream = useRef<EventStreamHandle | null>(null);
  const startTimeout = useRef<ReturnType<typeof setTimeout> | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);

  const setSpeakBoth = (next: Speak | null) => {
    speakRef.current = next;
    setSpeak(next);
  };

  const endSpeak = useCallback((generationId?: string) => {
    if (generationId !== undefined && speakRef.current && speakRef.current.generationId !== generationId) return;
    stream.current?.close();
    stream.current = null;
    if (startTimeout.current) clearTimeout(startTimeout.current);
    startTimeout.current = null;
    if (audio.current) {
      audio.current.pause();
      audio.current.removeAttribute('src');
      audio.current.load?.();
      audio.current = null;
    }
    setSpeakBoth(null);
  }, []);

  const play = useCallback(
    (id: string) => {
      const el = new Audio(apiClient.getAudioUrl(id));
      audio.current = el;
      el.addEventListener('playing', () => {
        if (audio.current !== el) return;
        void platform.shell.emit('dictate:show');
        if (speakRef.current?.generationId === id) setSpeakBoth({ generationId: id, startedAt: Date.now() });
        setElapsedMs(0);
      });
      el.addEventListener('ended', () => audio.current === el && endSpeak(id));
      el.addEventListener('error', () => audio.current === el && endSpeak(id));
      el.play().catch((e) => {
        if (audio.current !== el) return;
        console.warn('[dictate] audio.play failed:', e);
        endSpeak(id);
      });
    },
    [platform, endSpeak],
  );

  useEffect(() => {
    const offStart = platform.shell.listen('dictate:speak-start', (payload) => {
      const data = readSpeakPayload(payload);
      const id = data?.generation_id;
      if (typeof id !== 'string' || !id) return;
      endSpeak();
      setSpeakBoth({ generationId: id, startedAt: null });
      setElapsedMs(0);
      stream.current = openEventStream<{ status?: string }>(apiClient.getGenerationStatusUrl(id), {
        closeOnError: false,
        onMessage: (msg, handle) => {
          if (msg.status === 'completed') {
            if (startTimeout.current) clearTimeout(startTimeout.current);
            startTimeout.current = null;
            handle.close();
            if (stream.current === handle) stream.current = null;
            play(id);
          } else if (msg.status === 'failed' || msg.status === 'not_found') {
            handle.close();
            endSpeak(id);
          }
        },
      });
      startTimeout.current = setTimeout(() => {
        startTimeout.current = null;
        if (speakRef.current?.generationId === id && !audio.current) endSpeak(id);
      }, SPEAK_START_TIMEOUT_MS);
    });
    const offEnd = platform.shell.listen('dictate:speak-end', (payload) => {
      const data = readSpeakPayload(payload);
      if (!data) return;
      const id = typeof data.generation_id === 'string' ? data.generation_id : undefined;
      if (data.status !== undefined && data.status !== 'completed') {
        if (id) endSpeak(id);
        return;
      }
      setTimeout(() => {
        if (speakRef.current && speakRef.current.generationId === id && !audio.current) endSpeak(id);
      }, SPEAK_END_GRACE_MS);
    });
    return () => {
      offStart();
      offEnd();
      endSpeak();
    };
  }, [platform, endSpeak, play]);

  const startedAt = speak?.startedAt ?? null;
  useEffect(() => {
    if (startedAt === null) return;
    const timer = setInterval(() => setElapsedMs(Date.now() - startedAt), SPEAK_CLOCK_MS);
    return () => clearInterval(timer);
  }, [startedAt]);

  return { active: speak !== null, elapsedMs };
}
