import { useEffect, useRef, useState, type RefObject } from 'react';
import { DictationPill } from '@/components/pill/DictationPill';
import type { PillState } from '@/lib/pill/pillMachine';
import { cn } from '@/lib/utils';

const CYCLE: [PillState, number][] = [
  ['recording', 2600],
  ['transcribing', 1500],
  ['refining', 1500],
  ['rest', 900],
];

/** Whether the element is on screen in a page the user can see; animations elsewhere only cost CPU. */
function useSeen(ref: RefObject<HTMLElement | null>): boolean {
  const [inView, setInView] = useState(true);
  const [pageShown, setPageShown] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const onVisibility = () => setPageShown(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', onVisibility);
    const el = ref.current;
    let observer: IntersectionObserver | undefined;
    if (el && typeof IntersectionObserver !== 'undefined') {
      observer = new IntersectionObserver((entries) => setInView(entries.some((e) => e.isIntersecting)));
      observer.observe(el);
    }
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      observer?.disconnect();
    };
  }, [ref]);
  return inView && pageShown;
}

/**
 * An endless demonstration of the pill: recording, transcribing, refining, resting. It runs only while it can be
 * seen; out of view (scrolled away, window hidden) its timers stop and its CSS animations are paused. The clock
 * shows whole seconds, so it is redrawn once a second, not at every step of the recording counter.
 */
export function DictationPillPreview({ enabled }: { enabled: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const running = useSeen(box);
  const [step, setStep] = useState(0);
  const [seconds, setSeconds] = useState(0);
  const [state, ms] = CYCLE[step];

  useEffect(() => {
    if (!running) return;
    const timer = setTimeout(() => setStep((s) => (s + 1) % CYCLE.length), ms);
    return () => clearTimeout(timer);
  }, [step, ms, running]);

  useEffect(() => {
    if (state !== 'recording') return;
    setSeconds(0);
    if (!running) return;
    const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [state, running]);

  return (
    <div
      ref={box}
      data-testid="pill-preview"
      data-running={running}
      className={cn(
        'qm-endless flex aspect-[6/1] w-full items-center justify-center rounded-lg border bg-muted',
        !enabled && 'border-border/50 opacity-50',
        !running && '[&_*]:![animation-play-state:paused]',
      )}
      style={{
        backgroundImage:
          'linear-gradient(hsl(var(--foreground) / 0.06) 1px, transparent 1px), linear-gradient(90deg, hsl(var(--foreground) / 0.06) 1px, transparent 1px)',
        backgroundSize: '22px 22px',
      }}
    >
      {/* No backdrop blur here: over the still grid it shows nothing, yet the engine would blur again at every
          frame of the bars. */}
      <DictationPill state={state} elapsedMs={seconds * 1000} className="backdrop-blur-none dark:backdrop-blur-none" />
    </div>
  );
}
