import { useEffect, useRef, useState, type CSSProperties } from 'react';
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

/** Sweep progress 0..100 at `elapsedMs` into the animation. */
export function shimmerProgress(
  elapsedMs: number,
  { speed, delay, yoyo, direction }: { speed: number; delay: number; yoyo: boolean; direction: 'left' | 'right' },
): number {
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
  const [progress, setProgress] = useState(0);
  const hovered = useRef(false);
  const elapsed = useRef(0);

  useEffect(() => {
    elapsed.current = 0;
  }, [direction]);

  useEffect(() => {
    let frame = 0;
    let last: number | null = null;
    const tick = (now: number) => {
      if (last !== null && !disabled && !(pauseOnHover && hovered.current)) elapsed.current += now - last;
      last = now;
      setProgress(shimmerProgress(elapsed.current, { speed, delay, yoyo, direction }));
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [disabled, pauseOnHover, speed, delay, yoyo, direction]);

  const style: CSSProperties = {
    backgroundImage: `linear-gradient(${spread}deg, ${color} 0%, ${color} 35%, ${shineColor} 50%, ${color} 65%, ${color} 100%)`,
    backgroundSize: '200% auto',
    backgroundPosition: `${150 - 2 * progress}% center`,
    WebkitBackgroundClip: 'text',
    backgroundClip: 'text',
    color: 'transparent',
  };

  return (
    <span
      className={cn('inline-block', className)}
      style={style}
      onMouseEnter={() => (hovered.current = true)}
      onMouseLeave={() => (hovered.current = false)}
    >
      {text}
    </span>
  );
}
