import { useEffect } from 'react';
import { silentWav } from '../silentWav';

/**
 * Keeps a silent looping sound playing so the web view's audio output stays awake: without it, the first
 * moment of every played clip is lost while the output device wakes up.
 */
export function AudioKeepAlive() {
  useEffect(() => {
    const url = URL.createObjectURL(new Blob([silentWav() as BlobPart], { type: 'audio/wav' }));
    const audio = new Audio(url);
    audio.loop = true;
    audio.volume = 1;
    audio.preload = 'auto';
    const resume = () => {
      if (audio.paused) audio.play()?.catch(() => {});
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') resume();
    };
    resume();
    window.addEventListener('pointerdown', resume);
    window.addEventListener('keydown', resume);
    window.addEventListener('focus', resume);
    window.addEventListener('pageshow', resume);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('pointerdown', resume);
      window.removeEventListener('keydown', resume);
      window.removeEventListener('focus', resume);
      window.removeEventListener('pageshow', resume);
      document.removeEventListener('visibilitychange', onVisibility);
      audio.pause();
      audio.removeAttribute('src');
      audio.load();
      URL.revokeObjectURL(url);
    };
  }, []);
  return null;
}
