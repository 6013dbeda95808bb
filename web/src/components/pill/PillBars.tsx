import { motion } from 'motion/react';
import { cn } from '@/lib/utils';

export type PillBarsMode = 'idle' | 'generating' | 'playing';

const BARS = [0, 1, 2, 3, 4];

function barAnimation(mode: PillBarsMode, i: number) {
  if (mode === 'generating') {
    return {
      animate: { height: [6, 16, 6] },
      transition: { duration: 0.6, repeat: Infinity, delay: i * 0.08, ease: 'easeInOut' as const },
    };
  }
  if (mode === 'playing') {
    return {
      animate: { height: [8, 14, 4, 12, 8] },
      transition: { duration: 1.2, repeat: Infinity, delay: i * 0.15, ease: 'easeInOut' as const },
    };
  }
  return { animate: { height: 8 }, transition: { duration: 0.4, ease: 'easeOut' as const } };
}

/** The pill's five bars; a change of mode restarts every bar. */
export function PillBars({ mode, className }: { mode: PillBarsMode; className?: string }) {
  return (
    <div className={cn('flex h-5 items-center gap-[2px]', className)} data-testid="pill-bars" data-mode={mode} aria-hidden>
      {BARS.map((i) => (
        <motion.span
          key={`${mode}-${i}`}
          className={cn('block w-[3px] rounded-full bg-accent', mode === 'idle' && 'opacity-30')}
          initial={{ height: 8 }}
          {...barAnimation(mode, i)}
        />
      ))}
    </div>
  );
}
