import { useEffect } from 'react';
import { warmAudioOutput, wakeAudioOutput } from '@/lib/audio/output';

/**
 * Keeps the page's audio output ready around the user's input, so that a clip started by a click never waits for
 * the output device to wake up (the first moment of it would be lost).
 *
 * The output is one Web Audio context (lib/audio/output), not a media element: WebKitGTK's media element pipeline
 * can deadlock the web process when the page goes away while that pipeline is still starting (its streaming thread
 * waits for the main thread, which waits for the streaming thread), and a reload or a new address soon after start
 * then never shows the next page. The output is made only once the user is at the page: its first start, the slow
 * one, runs as the pointer first moves over the page, on its way to what the user will click, and the output then
 * sleeps until a press, a key or a player wakes it. A page that is loaded and left again without input (a reload, a
 * link into the app) never builds an audio pipeline at all: one torn down while starting held the next page up.
 * From then on every input, focus and return to the page wakes it; it sleeps again once nothing has played for a
 * moment, since a running output costs the processor even when silent.
 */
export function AudioKeepAlive() {
  useEffect(() => {
    const onMove = () => {
      window.removeEventListener('pointermove', onMove);
      warmAudioOutput();
    };
    const onInput = () => wakeAudioOutput({ build: true });
    const resume = () => wakeAudioOutput();
    const onVisibility = () => {
      if (document.visibilityState === 'visible') resume();
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerdown', onInput);
    window.addEventListener('keydown', onInput);
    window.addEventListener('focus', resume);
    window.addEventListener('pageshow', resume);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerdown', onInput);
      window.removeEventListener('keydown', onInput);
      window.removeEventListener('focus', resume);
      window.removeEventListener('pageshow', resume);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);
  return null;
}
