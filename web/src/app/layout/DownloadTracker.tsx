import { useQuery } from '@tanstack/react-query';
import { downloadDisplayName } from '@/features/generation/hooks/useActiveTaskWatcher';
import { useModelDownloadToast } from '@/hooks/useModelDownloadToast';
import type { ActiveDownload } from '@/lib/api/types';
import { modelStatusQuery } from '@/lib/query/queries';

/**
 * Follows one download that the server reports as running; draws nothing but its toast. The download's toast is
 * shared with whoever else follows it (the Models page that started it), so it goes on when that one goes away.
 */
export function DownloadTracker({ modelName }: { modelName: string }) {
  // Titled with the name the Models page shows. The model list is usually at hand; when no screen has read it yet it is
  // read once (not polled from here), and the toast waits for it so that its title does not change underway.
  const models = useQuery({ ...modelStatusQuery(), refetchInterval: false });
  const listed = models.data?.models.find((m) => m.model_name === modelName)?.display_name;
  useModelDownloadToast({
    modelName,
    displayName: listed || downloadDisplayName(modelName),
    enabled: models.data !== undefined || models.isError,
    started: true,
  });
  return null;
}

/**
 * One tracker per running download. A failed one is over (the Models page lists it as a problem); each new attempt of
 * a model gets a tracker of its own, so that a retry is followed like a first download.
 */
export function DownloadTrackers({ downloads }: { downloads: ActiveDownload[] }) {
  return downloads
    .filter((d) => d.status === 'downloading')
    .map((d) => <DownloadTracker key={`${d.model_name}\n${d.started_at}`} modelName={d.model_name} />);
}
