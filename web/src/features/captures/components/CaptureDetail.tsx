import { Captions, Sparkles } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { apiClient } from '@/lib/api/client';
import type { Capture } from '@/lib/api/types';
import { cn } from '@/lib/utils';
import { formatCaptureDate, hasRefined, notTranscribedReason } from '../lib/captureFormat';
import { CaptureActions } from './CaptureActions';
import { CaptureAudioPlayer } from './CaptureAudioPlayer';
import { SourceBadge } from './SourceBadge';

export interface CaptureDetailProps {
  capture: Capture;
  showRefined: boolean;
  onShowRefined: (on: boolean) => void;
  llmSetting: string;
  refining: boolean;
  onRefine: () => void;
}

export function CaptureDetail({ capture, showRefined, onShowRefined, llmSetting, refining, onRefine }: CaptureDetailProps) {
  const { t } = useTranslation();
  const refinedShown = showRefined && hasRefined(capture);
  const text = refinedShown ? (capture.transcript_refined as string) : (capture.transcript_raw ?? '');
  const segment = (active: boolean) =>
    cn(
      'inline-flex items-center gap-1.5 rounded-full px-3 py-1 text-xs font-medium transition-colors disabled:opacity-40',
      active ? 'bg-background text-foreground shadow-sm' : 'text-muted-foreground hover:text-foreground',
    );
  return (
    <div className="space-y-4" data-testid="capture-detail">
      <div className="flex flex-wrap items-center gap-1 text-xs text-muted-foreground">
        <span>{formatCaptureDate(capture.created_at)}</span>
        {capture.language && <span>· {capture.language.toUpperCase()}</span>}
        <span>·</span>
        <SourceBadge source={capture.source} />
      </div>
      <div className="rounded-lg border p-3">
        <CaptureAudioPlayer audioUrl={apiClient.getCaptureAudioUrl(capture.id)} fallbackDurationMs={capture.duration_ms} />
      </div>
      <div className="flex items-center gap-3">
        <div className="inline-flex rounded-full bg-muted p-0.5" role="group">
          <button
            type="button"
            className={segment(refinedShown)}
            disabled={!hasRefined(capture)}
            aria-pressed={refinedShown}
            onClick={() => onShowRefined(true)}
          >
            <Sparkles className="h-3.5 w-3.5" />
            {t('captures.transcript.refined')}
          </button>
          <button type="button" className={segment(!refinedShown)} aria-pressed={!refinedShown} onClick={() => onShowRefined(false)}>
            <Captions className="h-3.5 w-3.5" />
            {t('captures.transcript.raw')}
          </button>
        </div>
        <div className="ml-auto text-xs text-muted-foreground">
          {refinedShown
            ? t('captures.transcript.refinedHint', { model: capture.llm_model || llmSetting })
            : capture.stt_model
              ? t('captures.transcript.rawHint', { model: capture.stt_model })
              : null}
        </div>
      </div>
      <textarea
        key={`${capture.id}-${refinedShown}`}
        readOnly
        defaultValue={text}
        aria-label={refinedShown ? t('captures.transcript.refined') : t('captures.transcript.raw')}
        className="min-h-[260px] w-full resize-y rounded-lg border bg-background p-3 text-[15px] leading-relaxed focus:outline-none"
      />
      {capture.transcription_error && (
        <p role="note" data-testid="capture-not-transcribed" className="text-xs text-amber-700 dark:text-amber-400">
          {t('captures.transcript.notTranscribed', { reason: notTranscribedReason(t, capture) })}
        </p>
      )}
      <CaptureActions capture={capture} displayedText={text} refining={refining} onRefine={onRefine} />
    </div>
  );
}
