import { ChevronRight } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Badge } from '@/components/ui/badge';
import { Progress } from '@/components/ui/progress';
import type { ActiveDownload, ModelStatus } from '@/lib/api/types';
import { downloadProgressText, formatModelSize } from '../lib/format';
import { ModelStateIcon } from './ModelStateIcon';

export interface ModelRowProps {
  model: ModelStatus;
  failed: boolean;
  downloading: boolean;
  entry: ActiveDownload | undefined;
  onOpen: () => void;
}

export function ModelRow({ model, failed, downloading, entry, onOpen }: ModelRowProps) {
  const { t } = useTranslation();
  const size = formatModelSize(model.size_mb) ?? t('models.unknownSize');
  const hasTotal = entry?.total !== undefined && entry.total > 0;
  return (
    <button
      type="button"
      onClick={onOpen}
      data-testid={`model-row-${model.model_name}`}
      aria-busy={downloading}
      className="flex w-full items-center gap-3 px-4 py-3 text-left transition-colors hover:bg-muted/50"
    >
      <ModelStateIcon failed={failed} downloading={downloading} loaded={model.loaded} downloaded={model.downloaded} />
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-medium">{model.display_name}</div>
        {downloading && (
          <div className="mt-1.5 space-y-1">
            <Progress value={hasTotal ? (entry?.progress ?? 0) : 0} className="h-1" />
            <div className="truncate text-xs text-muted-foreground">
              {downloadProgressText(entry, 0) ?? t('models.progress.connecting')}
            </div>
          </div>
        )}
      </div>
      {failed && <Badge variant="destructive">{t('common.error')}</Badge>}
      {model.loaded && (
        <Badge variant="outline" className="border-accent/30 bg-accent/10 text-accent">
          {t('models.status.loaded')}
        </Badge>
      )}
      {model.downloaded && !downloading && !failed && (
        <span className="text-xs tabular-nums text-muted-foreground">{size}</span>
      )}
      <ChevronRight className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
    </button>
  );
}
