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
 * How long after it comes into view, and after each input in the page, the demonstration starts new rounds. Shorter
 * than a round: opening the tab or a click plays one round (6.5 s), a pointer moving over the preview keeps it going.
 */
export const PREVIEW_PLAY_MS = 2000;

/**
 * Whether the user has been around lately: true while `seen` and for PREVIEW_PLAY_MS after it became so or after
 * the last pointer press, key, wheel turn in the page or pointer move over the preview.
 */
function useLively(ref: RefObject<HTMLElement | null>, seen: boolean): boolean {
  const [lively, setLively] = useState(seen);
  useEffect(() => {
    if (!seen) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let since = 0;
    const wake = () => {
      // A moving pointer sends many events; the timer need not be set again for every one of them.
      if (timer !== undefined && Date.now() - since < 1000) return;
      since = Date.now();
      clearTimeout(timer);
      setLively(true);
      timer = setTimeout(() => setLively(false), PREVIEW_PLAY_MS);
    };
    wake();
    const el = ref.current;
    const input = ['pointerdown', 'keydown', 'wheel'] as const;
    for (const name of input) window.addEventListener(name, wake, { passive: true });
    el?.addEventListener('pointermove', wake, { passive: true });
    return () => {
      clearTimeout(timer);
      for (const name of input) window.removeEventListener(name, wake);
      el?.removeEventListener('pointermove', wake);
    };
  }, [ref, seen]);
  return lively;
}

/**
 * A demonstration of the pill: recording, transcribing, refining, resting, over and over while the user is
 * around. It runs only while it can be seen; out of view (scrolled away, window hidden) its timers stop and its CSS
 * animations are paused. Left alone, it ends the round it is in once PREVIEW_PLAY_MS have passed and holds on the
 * recording pill at 0:00 until the next input: on a screen nobody touches, every change of the pill is a redraw of
 * the window for nobody, and the bars' animations keep the shell's frame clock running. The clock shows whole seconds, so it is redrawn once a second, not at every step of the recording
 * counter.
 */
export function DictationPillPreview({ enabled }: { enabled: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const seen = useSeen(box);
  const lively = useLively(box, seen);
  const [step, setStep] = useState(0);
  const [seconds, setSeconds] = useState(0);
  const [state, ms] = CYCLE[step];
  // Held on the first state once a round ends with nobody around.
  const [held, setHeld] = useState(false);
  const livelyNow = useRef(lively);
  useEffect(() => {
    livelyNow.current = lively;
    if (lively) setHeld(false);
  }, [lively]);
  const running = seen && !held;

  useEffect(() => {
    if (!running) return;
    const timer = setTimeout(() => {
      const next = (step + 1) % CYCLE.length;
      setStep(next);
      if (next === 0 && !livelyNow.current) setHeld(true);
    }, ms);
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
