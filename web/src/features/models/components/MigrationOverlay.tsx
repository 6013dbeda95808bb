import { Loader2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Progress } from '@/components/ui/progress';
import type { ProgressEvent } from '@/lib/api/types';
import { formatBytes } from '../lib/format';

/** Covers the window while the models move: the backend is offline, so nothing else on the page works. */
export function MigrationOverlay({ progress }: { progress: ProgressEvent }) {
  const { t } = useTranslation();
  return (
    <div
      className="fixed inset-0 z-[60] flex items-center justify-center bg-background/95 backdrop-blur-sm"
      role="status"
      data-testid="migration-overlay"
    >
      <div className="flex w-full max-w-md flex-col items-center gap-3 px-6 text-center">
        <Loader2 className="h-8 w-8 animate-spin text-accent" />
        <h2 className="text-lg font-semibold">{t('models.migrate.title')}</h2>
        <p className="text-sm text-muted-foreground">
          {progress.status === 'complete' ? t('models.migrateDialog.restartingServer') : t('models.migrate.offline')}
        </p>
        {progress.total > 0 && (
          <div className="w-full space-y-1">
            <Progress value={progress.progress} className="h-2" />
            <div className="flex justify-between gap-2 text-xs text-muted-foreground">
              <span className="max-w-[60%] truncate">{progress.filename}</span>
              <span className="tabular-nums">
                {formatBytes(progress.current)} / {formatBytes(progress.total)}
              </span>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
