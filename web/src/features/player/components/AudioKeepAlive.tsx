import { useEffect } from 'react';

/** The keep-alive plays one second of silence at this rate, mono. */
const SILENCE_RATE = 8000;

/**
 * Keeps a silent looping sound playing so the web view's audio output stays awake: without it, the first
 * moment of every played clip is lost while the output device wakes up.
 *
 * The sound loops in a Web Audio buffer, not a media element: WebKitGTK's media element pipeline can deadlock
 * the web process when the page goes away while that pipeline is still starting (its streaming thread waits for
 * the main thread, which waits for the streaming thread), and a reload or a new address soon after start then
 * never shows the next page. For the same reason the output is made only at the user's first pointer-down or
 * key-down in the page, the moment a media element could first start anyway: a page that is loaded and left
 * again without input (a reload, a link into the app) never builds an audio pipeline at all. From then on every
 * listener below starts the output again when it was suspended.
 */
export function AudioKeepAlive() {
  useEffect(() => {
    let context: AudioContext | null = null;
    let source: AudioBufferSourceNode | null = null;
    let unavailable = false;
    const build = () => {
      if (context || unavailable) return;
      try {
        context = new AudioContext();
      } catch {
        unavailable = true; // no audio output at all: nothing to keep awake
        return;
      }
      source = context.createBufferSource();
      source.buffer = context.createBuffer(1, SILENCE_RATE, SILENCE_RATE);
      source.loop = true;
      source.connect(context.destination);
      source.start();
    };
    const resume = () => {
      if (context?.state === 'suspended') context.resume().catch(() => {});
    };
    const onInput = () => {
      build();
      resume();
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') resume();
    };
    window.addEventListener('pointerdown', onInput);
    window.addEventListener('keydown', onInput);
    window.addEventListener('focus', resume);
    window.addEventListener('pageshow', resume);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('pointerdown', onInput);
      window.removeEventListener('keydown', onInput);
      window.removeEventListener('focus', resume);
      window.removeEventListener('pageshow', resume);
      document.removeEventListener('visibilitychange', onVisibility);
      source?.stop();
      source?.disconnect();
      context?.close().catch(() => {});
    };
  }, []);
  return null;
}
