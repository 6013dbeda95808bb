import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { CheckCircle2, Circle, Download, Loader2, Mic, Keyboard, Sparkles, Accessibility } from 'lucide-react';
import { useEffect, useRef, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { ActiveDownload, ReadinessModel } from '@/lib/api/types';
import { activeTasksQuery, queryKeys } from '@/lib/query';
import { cn } from '@/lib/utils';
import type { CaptureReadinessResult } from '../hooks/useCaptureReadiness';

/**
 * Megabytes with one decimal, as gigabytes from 1000 MB on (400 → "400.0 MB", 2400 → "2.4 GB"): a small model
 * must not read "0.0 GB". None for an unknown size.
 */
export function readinessSizeText(sizeMb: number | null | undefined): string | null {
  if (typeof sizeMb !== 'number' || !Number.isFinite(sizeMb)) return null;
  return sizeMb < 1000 ? `${sizeMb.toFixed(1)} MB` : `${(sizeMb / 1000).toFixed(1)} GB`;
}

/** Percent of a running download: its own figure clamped, else current/total, else none. */
export function downloadPercent(d: Pick<ActiveDownload, 'progress' | 'current' | 'total'>): number | null {
  if (typeof d.progress === 'number' && Number.isFinite(d.progress)) return Math.round(Math.min(100, Math.max(0, d.progress)));
  if (d.current && d.total) return Math.round((d.current / d.total) * 100);
  return null;
}

const isMac = () => typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.userAgent);

function Row({
  met,
  icon,
  title,
  description,
  action,
  compact = false,
}: {
  met: boolean;
  icon: ReactNode;
  title: string;
  description: string;
  action?: ReactNode;
  compact?: boolean;
}) {
  return (
    <div
      className={cn('flex flex-wrap items-start gap-3 rounded-lg border p-3', met && 'border-accent/30 bg-accent/5')}
      data-testid="readiness-row"
      data-met={met}
    >
      {met ? <CheckCircle2 className="mt-0.5 h-4 w-4 shrink-0 text-accent" /> : <Circle className="mt-0.5 h-4 w-4 shrink-0 text-muted-foreground" />}
      <div className="mt-0.5 shrink-0 text-muted-foreground">{icon}</div>
      {/* Beside the button while the text keeps a sensible width; under it otherwise. */}
      <div className="min-w-[10rem] flex-1">
        <div className="text-sm font-medium">{title}</div>
        <div className="text-xs text-muted-foreground">{description}</div>
        {/* the side column is narrow: the button goes under the text there */}
        {compact && !met && action && <div className="mt-2">{action}</div>}
      </div>
      {!compact && !met && action && <div className="ml-auto">{action}</div>}
    </div>
  );
}

/** One row per requirement of dictation, with a Download button for a missing model. */
export function CaptureReadinessPanel({ readiness, compact = false }: { readiness: CaptureReadinessResult; compact?: boolean }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const tasks = useQuery(activeTasksQuery());
  const downloading = new Map<string, ActiveDownload>();
  for (const d of tasks.data?.downloads ?? []) if (d.status === 'downloading') downloading.set(d.model_name, d);

  // A model that stops downloading has either arrived or failed: ask readiness again either way.
  const previous = useRef<Set<string>>(new Set());
  const names = [...downloading.keys()].sort().join('\n');
  useEffect(() => {
    const now = new Set(names ? names.split('\n') : []);
    const finished = [...previous.current].some((n) => !now.has(n));
    previous.current = now;
    if (finished) {
      void client.invalidateQueries({ queryKey: queryKeys.captureReadiness() });
      void client.invalidateQueries({ queryKey: queryKeys.modelStatus() });
    }
  }, [names, tasks.dataUpdatedAt, client]);

  const download = useMutation({
    mutationFn: (model: ReadinessModel) => apiClient.triggerModelDownload(model.model_name),
    onSuccess: (_answer, model) => {
      void client.invalidateQueries({ queryKey: queryKeys.activeTasks() });
      void client.invalidateQueries({ queryKey: queryKeys.modelStatus() });
      void client.invalidateQueries({ queryKey: queryKeys.captureReadiness() });
      toast({
        title: t('captures.readiness.downloadStarted'),
        description: t('captures.readiness.downloadStartedDescription', { name: model.display_name }),
      });
    },
    onError: (e) => {
      toast({ title: t('captures.readiness.downloadFailed'), description: e instanceof Error ? e.message : String(e), variant: 'destructive' });
    },
  });

  const downloadButton = (model: ReadinessModel) => {
    const running = downloading.get(model.model_name);
    if (running) {
      const pct = downloadPercent(running);
      return (
        <Button size="sm" variant="outline" disabled>
          <Loader2 className="animate-spin" />
          {pct === null ? t('captures.readiness.downloading') : t('captures.readiness.downloadingPercent', { pct })}
        </Button>
      );
    }
    return (
      <Button size="sm" variant="outline" disabled={download.isPending} onClick={() => download.mutate(model)}>
        <Download />
        {t('captures.readiness.downloadButton')}
      </Button>
    );
  };

  const modelRow = (kind: 'stt' | 'llm', model: ReadinessModel | undefined, icon: ReactNode) => {
    if (!model) return null;
    const size = readinessSizeText(model.size_mb);
    return (
      <Row
        compact={compact}
        met={model.ready}
        icon={icon}
        title={t(`captures.readiness.${kind}.label`, { name: model.display_name })}
        description={
          model.ready
            ? t(`captures.readiness.${kind}.ready`)
            : size
              ? t(`captures.readiness.${kind}.missingWithSize`, { size })
              : t(`captures.readiness.${kind}.missing`)
        }
        action={downloadButton(model)}
      />
    );
  };

  const rows = (
    <div className="space-y-2" data-testid="readiness-panel" data-toast-clear>
      {modelRow('stt', readiness.stt, <Mic className="h-4 w-4" />)}
      {modelRow('llm', readiness.llm, <Sparkles className="h-4 w-4" />)}
      {isMac() && (
        <>
          <Row
            met={readiness.inputMonitoring}
            icon={<Keyboard className="h-4 w-4" />}
            title={t('captures.readiness.inputMonitoring.label')}
            description={t(`captures.readiness.inputMonitoring.${readiness.inputMonitoring ? 'ready' : 'missing'}`)}
            action={
              <Button size="sm" variant="outline" onClick={readiness.openInputMonitoringSettings}>
                {t('captures.readiness.inputMonitoring.openSettings')}
              </Button>
            }
          />
          <Row
            met={readiness.accessibility}
            icon={<Accessibility className="h-4 w-4" />}
            title={t('captures.readiness.accessibility.label')}
            description={t(`captures.readiness.accessibility.${readiness.accessibility ? 'ready' : 'missing'}`)}
            action={
              <Button size="sm" variant="outline" onClick={readiness.openAccessibilitySettings}>
                {t('captures.readiness.accessibility.openSettings')}
              </Button>
            }
          />
        </>
      )}
    </div>
  );

  if (compact) return rows;
  return (
    <div className="mx-auto w-full max-w-[28rem] space-y-4" data-toast-clear>
      <div className="text-center">
        <h3 className="text-lg font-semibold">{t('captures.readiness.title')}</h3>
        <p className="text-sm text-muted-foreground">{t('captures.readiness.subheading')}</p>
      </div>
      {rows}
    </div>
  );
}
