import { useLayoutEffect, useRef, useState } from 'react';
import { msToPx } from '../lib/timeline';
import { useStoryStore } from '../stores/storyStore';

/** The element's client width, kept current by a resize observer. */
export function useElementWidth<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.clientWidth);
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, width] as const;
}

/** The playhead line; it follows the store on its own so the clips are not redrawn every frame. */
export function Playhead({ pxPerSecond, height }: { pxPerSecond: number; height: number }) {
  const line = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const place = (ms: number) => {
      if (line.current) line.current.style.transform = `translateX(${msToPx(ms, pxPerSecond) - 2}px)`;
    };
    place(useStoryStore.getState().currentTimeMs);
    return useStoryStore.subscribe((s, prev) => {
      if (s.currentTimeMs !== prev.currentTimeMs) place(s.currentTimeMs);
    });
  }, [pxPerSecond]);
  return (
    <div
      ref={line}
      aria-hidden
      className="pointer-events-none absolute left-0 top-0 z-30 w-1 bg-accent"
      // A layer of its own: moving it every frame then repaints nothing else.
      style={{ height, willChange: 'transform' }}
      data-testid="playhead"
    >
      <div className="absolute -left-1 -top-1 h-3 w-3 rounded-full bg-accent" />
    </div>
  );
}
