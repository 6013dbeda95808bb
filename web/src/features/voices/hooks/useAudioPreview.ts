import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '@/hooks/use-toast';

/** Plays a chosen or recorded sample file before it is saved. */
export function useAudioPreview() {
  const [isPlaying, setIsPlaying] = useState(false);
  const element = useRef<HTMLAudioElement | null>(null);
  const url = useRef<string | null>(null);
  const file = useRef<Blob | null>(null);

  const release = useCallback(() => {
    if (element.current) {
      element.current.onended = null;
      element.current.onerror = null;
      element.current.pause();
    }
    if (url.current) URL.revokeObjectURL(url.current);
    element.current = null;
    url.current = null;
    file.current = null;
  }, []);

  const cleanup = useCallback(() => {
    release();
    setIsPlaying(false);
  }, [release]);

  const playPause = useCallback(
    (next: Blob | null | undefined) => {
      if (!next) return;
      const current = element.current;
      if (current && file.current === next) {
        if (!current.paused) {
          current.pause();
          setIsPlaying(false);
        } else {
          void current.play().then(() => setIsPlaying(true), () => setIsPlaying(false));
        }
        return;
      }
      release();
      const objectUrl = URL.createObjectURL(next);
      const audio = new Audio(objectUrl);
      element.current = audio;
      url.current = objectUrl;
      file.current = next;
      audio.onended = () => {
        setIsPlaying(false);
        release();
      };
      audio.onerror = () => {
        setIsPlaying(false);
        toast({ title: 'Playback error', description: 'Failed to play audio file', variant: 'destructive' });
        release();
      };
      setIsPlaying(true);
      audio.play().catch(() => {
        if (element.current === audio) setIsPlaying(false);
      });
    },
    [release],
  );

  useEffect(() => release, [release]);

  return { isPlaying, playPause, cleanup };
}
