import { AlertCircle } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from '@/components/ui';
import { cn } from '@/lib/utils';
import type { PillState } from '@/lib/pill/pillMachine';
import { PillBars, type PillBarsMode } from './PillBars';

export interface DictationPillProps {
  state: PillState;
  elapsedMs: number;
  onStop?: () => void;
  errorMessage?: string | null;
  onDismiss?: () => void;
  className?: string;
}

const LABEL_KEYS: Partial<Record<PillState, string>> = {
  recording: 'captures.pill.recording',
  transcribing: 'captures.pill.transcribing',
  refining: 'captures.pill.refining',
  speaking: 'captures.pill.speaking',
  completed: 'captures.pill.completed',
  rest: 'captures.pill.recording',
};

const BARS_MODE: Partial<Record<PillState, PillBarsMode>> = {
  recording: 'playing',
  transcribing: 'generating',
  refining: 'generating',
  speaking: 'playing',
  completed: 'idle',
  rest: 'idle',
};

/** m:ss of whole seconds, never below 0:00. */
export function formatPillClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function PillError({ message, onDismiss, className }: { message?: string | null; onDismiss?: () => void; className?: string }) {
  const { t } = useTranslation();
  const text = message || t('captures.pill.errorFallback');
  return (
    <TooltipProvider>
      <Tooltip>
        <TooltipTrigger asChild>
          <button
            type="button"
            data-testid="dictation-pill"
            data-state="error"
            className={cn(
              'qm-pill flex min-h-10 max-w-[380px] items-center gap-2 rounded-full bg-white/80 px-4 py-1 text-sm font-medium text-red-600 shadow-lg backdrop-blur-xl dark:bg-black/55 dark:text-red-400',
              className,
            )}
            onClick={async () => {
              try {
                await navigator.clipboard.writeText(text);
              } catch {
                // the text stays on screen; copying it is a convenience
              }
              onDismiss?.();
            }}
          >
            <AlertCircle className="h-4 w-4 shrink-0" />
            {/* Two lines at most: a kept take's text carries the server's reason after the words that say it is kept. */}
            <span className="line-clamp-2 text-left leading-tight">{text}</span>
          </button>
        </TooltipTrigger>
        <TooltipContent>{t('captures.pill.errorCopyTooltip')}</TooltipContent>
      </Tooltip>
    </TooltipProvider>
  );
}

/** The floating dictation pill: a pure view of a state, a clock and an optional error. */
export function DictationPill({ state, elapsedMs, onStop, errorMessage, onDismiss, className }: DictationPillProps) {
  const { t } = useTranslation();
  if (state === 'error') return <PillError message={errorMessage} onDismiss={onDismiss} className={className} />;
  const labelKey = LABEL_KEYS[state];
  const recording = state === 'recording';
  const dot = (
    <span className="relative flex h-2 w-2">
      {recording && <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-accent opacity-75" />}
      <span className="relative inline-flex h-2 w-2 rounded-full bg-accent" />
    </span>
  );
  return (
    <div
      data-testid="dictation-pill"
      data-state={state}
      className={cn(
        'qm-pill flex h-10 items-center gap-3 rounded-full px-4 text-accent transition-opacity duration-300 ease-out',
        'bg-white/80 shadow-lg ring-1 ring-black/5 backdrop-blur-xl dark:bg-black/55 dark:shadow-none dark:ring-0 dark:backdrop-blur-md',
        state === 'completed' && 'ring-2 ring-inset ring-accent/60 dark:ring-2',
        state === 'rest' ? 'pointer-events-none opacity-0' : 'opacity-100',
        className,
      )}
    >
      {recording && onStop ? (
        <button
          type="button"
          aria-label={t('captures.pill.stopAria')}
          onClick={onStop}
          className="flex h-5 w-5 items-center justify-center rounded-full hover:bg-accent/10"
        >
          {dot}
        </button>
      ) : (
        dot
      )}
      <span className="min-w-[104px] text-sm font-medium">{labelKey ? t(labelKey) : ''}</span>
      <PillBars mode={BARS_MODE[state] ?? 'idle'} />
      <span className="text-sm tabular-nums opacity-70">{formatPillClock(elapsedMs)}</span>
    </div>
  );
}
