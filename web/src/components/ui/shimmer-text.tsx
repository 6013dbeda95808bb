import { useEffect, useRef, type CSSProperties } from 'react';
import { cn } from '@/lib/utils';

export interface ShimmerTextProps {
  text: string;
  disabled?: boolean;
  /** Seconds for one sweep. */
  speed?: number;
  color?: string;
  shineColor?: string;
  spread?: number;
  yoyo?: boolean;
  pauseOnHover?: boolean;
  direction?: 'left' | 'right';
  /** Seconds to hold at the end of each sweep. */
  delay?: number;
  className?: string;
}

export interface ShimmerTiming {
  speed: number;
  delay: number;
  yoyo: boolean;
  direction: 'left' | 'right';
}

/** Sweep progress 0..100 at `elapsedMs` into the animation. */
export function shimmerProgress(elapsedMs: number, { speed, delay, yoyo, direction }: ShimmerTiming): number {
  const speedMs = speed * 1000;
  const delayMs = delay * 1000;
  let p: number;
  if (speedMs <= 0) {
    p = 100;
  } else if (!yoyo) {
    const t = elapsedMs % (speedMs + delayMs);
    p = t < speedMs ? (t / speedMs) * 100 : 100;
  } else {
    const t = elapsedMs % (2 * (speedMs + delayMs));
    if (t < speedMs) p = (t / speedMs) * 100;
    else if (t < speedMs + delayMs) p = 100;
    else if (t < 2 * speedMs + delayMs) p = 100 - ((t - speedMs - delayMs) / speedMs) * 100;
    else p = 0;
  }
  return direction === 'right' ? 100 - p : p;
}

/** The gradient's position at sweep progress `p`. */
const sweepPosition = (p: number) => `${150 - 2 * p}% center`;

/** The id of the sweep's animation, by which the page's script takes over the one the served page started. */
export const SHIMMER_SWEEP_ID = 'shimmer-sweep';

export interface ShimmerSweep {
  keyframes: Keyframe[];
  timing: { duration: number; iterations: number; easing: string };
}

/**
 * The sweep of `shimmerProgress` as the web view's own animation: one cycle, repeated for ever, whose keyframes are
 * the gradient's positions at the cycle's corners (the start, the end of the rise, of the hold and so on), moved
 * through linearly. Null when there is no sweep (no time to sweep in): the text then stands where the sweep ends.
 */
export function shimmerSweep(timing: ShimmerTiming): ShimmerSweep | null {
  const speedMs = timing.speed * 1000;
  const delayMs = Math.max(0, timing.delay * 1000);
  if (!(speedMs > 0)) return null;
  // [ms into the cycle, progress there]
  const corners: [number, number][] = timing.yoyo
    ? [[0, 0], [speedMs, 100], [speedMs + delayMs, 100], [2 * speedMs + delayMs, 0], [2 * (speedMs + delayMs), 0]]
    : [[0, 0], [speedMs, 100], [speedMs + delayMs, 100]];
  const cycleMs = corners[corners.length - 1][0];
  // Without a hold, a corner of the hold falls on the one before it.
  const distinct = corners.filter(([at], i) => i === 0 || at > corners[i - 1][0]);
  return {
    keyframes: distinct.map(([at, p]) => ({
      offset: at / cycleMs,
      backgroundPosition: sweepPosition(timing.direction === 'right' ? 100 - p : p),
    })),
    timing: { duration: cycleMs, iterations: Infinity, easing: 'linear' },
  };
}

/**
 * Text painted with a gradient that sweeps across it. The sweep is an animation the web view runs itself: the
 * component draws once, and neither it nor the page does any work per frame.
 */
export function ShimmerText({
  text,
  disabled = false,
  speed = 2,
  color = '#b5b5b5',
  shineColor = '#ffffff',
  spread = 120,
  yoyo = false,
  pauseOnHover = false,
  direction = 'left',
  delay = 0,
  className,
}: ShimmerTextProps) {
  const element = useRef<HTMLSpanElement>(null);
  const sweep = useRef<Animation | null>(null);
  const sweptDirection = useRef(direction);
  const hovered = useRef(false);
  const held = useRef(false);

  // Time runs only while the sweep plays: while disabled, or hovered with pause on hover, it stands where it is.
  const holdWhile = (hold: boolean) => {
    held.current = hold;
    const animation = sweep.current;
    if (!animation) return;
    if (hold && animation.playState !== 'paused') animation.pause();
    else if (!hold && animation.playState === 'paused') animation.play();
  };
  const holdNow = () => holdWhile(disabled || (pauseOnHover && hovered.current));

  useEffect(() => {
    const el = element.current;
    const plan = shimmerSweep({ speed, delay, yoyo, direction });
    // Engines without animations (the test environment) show the text where the sweep starts.
    if (!el || typeof el.animate !== 'function') return;
    // The served page's boot screen starts its sweep before this script runs: it is taken over where it stands.
    const running = sweep.current ?? el.getAnimations().find((a) => a.id === SHIMMER_SWEEP_ID) ?? null;
    if (!plan) {
      running?.cancel();
      sweep.current = null;
      return;
    }
    const effect = running?.effect as KeyframeEffect | null | undefined;
    if (running && effect) {
      // A change of speed, hold or yoyo keeps the time swept so far; a change of direction starts again.
      effect.setKeyframes(plan.keyframes);
      effect.updateTiming(plan.timing);
      if (sweptDirection.current !== direction) running.currentTime = 0;
      sweep.current = running;
    } else {
      sweep.current = el.animate(plan.keyframes, { ...plan.timing, id: SHIMMER_SWEEP_ID });
    }
    sweptDirection.current = direction;
    holdWhile(held.current);
  }, [speed, delay, yoyo, direction]);

  useEffect(holdNow, [disabled, pauseOnHover]);

  useEffect(
    () => () => {
      sweep.current?.cancel();
      sweep.current = null;
    },
    [],
  );

  const style: CSSProperties = {
    backgroundImage: `linear-gradient(${spread}deg, ${color} 0%, ${color} 35%, ${shineColor} 50%, ${color} 65%, ${color} 100%)`,
    backgroundSize: '200% auto',
    backgroundPosition: sweepPosition(shimmerProgress(0, { speed, delay, yoyo, direction })),
    WebkitBackgroundClip: 'text',
    backgroundClip: 'text',
    color: 'transparent',
  };

  return (
    <span
      ref={element}
      className={cn('inline-block', className)}
      style={style}
      onMouseEnter={() => {
        hovered.current = true;
        holdNow();
      }}
      onMouseLeave={() => {
        hovered.current = false;
        holdNow();
      }}
    >
      {text}
    </span>
  );
}
