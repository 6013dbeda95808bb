import { useEffect, useState } from 'react';
import { DictationPill } from '@/components/pill/DictationPill';
import type { PillState } from '@/lib/pill/pillMachine';
import { cn } from '@/lib/utils';

const CYCLE: [PillState, number][] = [
  ['recording', 2600],
  ['transcribing', 1500],
  ['refining', 1500],
  ['rest', 900],
];
const TICK_MS = 90;

/** An endless demonstration of the pill: recording, transcribing, refining, resting. */
export function DictationPillPreview({ enabled }: { enabled: boolean }) {
  const [step, setStep] = useState(0);
  const [ticks, setTicks] = useState(0);
  const [state, ms] = CYCLE[step];

  useEffect(() => {
    const timer = setTimeout(() => setStep((s) => (s + 1) % CYCLE.length), ms);
    return () => clearTimeout(timer);
  }, [step, ms]);

  useEffect(() => {
    if (state !== 'recording') return;
    setTicks(0);
    const timer = setInterval(() => setTicks((n) => n + 1), TICK_MS);
    return () => clearInterval(timer);
  }, [state]);

  return (
    <div
      data-testid="pill-preview"
      className={cn(
        'flex aspect-[6/1] w-full items-center justify-center rounded-lg border bg-muted',
        !enabled && 'border-border/50 opacity-50',
      )}
      style={{
        backgroundImage:
          'linear-gradient(hsl(var(--foreground) / 0.06) 1px, transparent 1px), linear-gradient(90deg, hsl(var(--foreground) / 0.06) 1px, transparent 1px)',
        backgroundSize: '22px 22px',
      }}
    >
      <DictationPill state={state} elapsedMs={ticks * TICK_MS} />
    </div>
  );
}
