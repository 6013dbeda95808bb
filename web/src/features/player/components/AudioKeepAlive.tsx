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
 * never shows the next page. The Web Audio output has no such pipeline. Like a media element, the output may only
 * start after the user's first input; the listeners below start it then.
 */
export function AudioKeepAlive() {
  useEffect(() => {
    let context: AudioContext;
    try {
      context = new AudioContext();
    } catch {
      return; // no audio output at all: nothing to keep awake
    }
    const source = context.createBufferSource();
    source.buffer = context.createBuffer(1, SILENCE_RATE, SILENCE_RATE);
    source.loop = true;
    source.connect(context.destination);
    source.start();
    const resume = () => {
      if (context.state === 'suspended') context.resume().catch(() => {});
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
      source.stop();
      source.disconnect();
      context.close().catch(() => {});
    };
  }, []);
  return null;
}
