import type { CSSProperties } from 'react';
import { cn } from '@/lib/utils';

export type PillBarsMode = 'idle' | 'generating' | 'playing';

const BARS = [0, 1, 2, 3, 4];

// CSS animations (keyframes in index.css), not script-driven frames: the engine runs them without waking the
// page's script every frame, and they stop with the page's animations when the pill is paused or hidden.
function barStyle(mode: PillBarsMode, i: number): CSSProperties {
  if (mode === 'generating') return { height: 8, animation: `qm-bars-generating 0.6s ease-in-out ${i * 0.08}s infinite` };
  if (mode === 'playing') return { height: 8, animation: `qm-bars-playing 1.2s ease-in-out ${i * 0.15}s infinite` };
  return { height: 8, transition: 'height 0.4s ease-out' };
}

/** The pill's five bars; a change of mode restarts every bar. */
export function PillBars({ mode, className }: { mode: PillBarsMode; className?: string }) {
  return (
    <div className={cn('flex h-5 items-center gap-[2px]', className)} data-testid="pill-bars" data-mode={mode} aria-hidden>
      {BARS.map((i) => (
        <span
          key={`${mode}-${i}`}
          className={cn('block w-[3px] rounded-full bg-accent', mode === 'idle' && 'opacity-30')}
          style={barStyle(mode, i)}
        />
      ))}
    </div>
  );
}
