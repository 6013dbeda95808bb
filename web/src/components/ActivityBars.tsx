import { cn } from '@/lib/utils';

export type ActivityMode = 'idle' | 'generating' | 'playing';

const BARS = [0, 1, 2, 3, 4];

/** Five small bars: resting, pulsing while speech is made, dancing while it plays. */
export function ActivityBars({ mode, className }: { mode: ActivityMode; className?: string }) {
  return (
    <div
      className={cn('flex h-5 shrink-0 items-center gap-[2px]', className)}
      data-testid="activity-bars"
      data-mode={mode}
      aria-hidden
    >
      {BARS.map((n) => (
        <span
          key={n}
          className={cn('block w-[3px] rounded-full', mode === 'idle' ? 'bg-muted-foreground/40' : 'bg-accent')}
          style={
            mode === 'idle'
              ? { height: 8, transition: 'height 0.4s' }
              : {
                  height: 8,
                  animation: `${mode === 'generating' ? 'qm-bars-generating 0.6s' : 'qm-bars-playing 1.2s'} ease-in-out ${
                    n * (mode === 'generating' ? 0.08 : 0.15)
                  }s infinite`,
                }
          }
        />
      ))}
    </div>
  );
}
