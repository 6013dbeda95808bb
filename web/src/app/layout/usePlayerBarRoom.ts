import { useLayoutEffect, useState } from 'react';

/**
 * The height the open player bar covers at the window's bottom, so the page area can end above it and the last
 * line of every page stays reachable. The bar is a chunk of its own that may arrive a moment after it is asked
 * for, and its height changes with the window: it is looked for until it is there and then observed.
 */
export function usePlayerBarRoom(open: boolean): number {
  const [height, setHeight] = useState(0);
  useLayoutEffect(() => {
    if (!open) {
      setHeight(0);
      return;
    }
    let frame = 0;
    let observer: ResizeObserver | null = null;
    const attach = () => {
      const bar = document.querySelector<HTMLElement>('[data-testid="audio-player"]');
      if (!bar) {
        frame = requestAnimationFrame(attach);
        return;
      }
      setHeight(bar.offsetHeight);
      if (typeof ResizeObserver === 'undefined') return;
      observer = new ResizeObserver(() => setHeight(bar.isConnected ? bar.offsetHeight : 0));
      observer.observe(bar);
    };
    attach();
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
    };
  }, [open]);
  return height;
}
