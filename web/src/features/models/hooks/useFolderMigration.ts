import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { ProgressEvent } from '@/lib/api/types';
import { invalidateAfter } from '@/lib/query/invalidation';
import { openEventStream, type EventStreamHandle } from '@/lib/sse/eventStream';
import { usePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';

/** Follows the backend's move of the models folder to its end: resolves on "complete", rejects on failure. */
function followMigration(url: string, failedText: string, lostText: string, onProgress: (e: ProgressEvent) => void) {
  let stream: EventStreamHandle | null = null;
  const done = new Promise<void>((resolve, reject) => {
    stream = openEventStream<ProgressEvent>(url, {
      onMessage: (event, handle) => {
        onProgress(event);
        if (event.status === 'complete') {
          handle.close();
          resolve();
        } else if (event.status === 'error') {
          handle.close();
          reject(new Error(event.error || failedText));
        }
      },
      onError: () => reject(new Error(lostText)),
    });
  });
  return { done, close: () => (stream as EventStreamHandle | null)?.close() };
}

/** Moving the models folder (with the server offline meanwhile), and going back to the default folder. */
export function useFolderMigration() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const platform = usePlatform();
  const setCustomModelsDir = useServerStore((s) => s.setCustomModelsDir);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<ProgressEvent | null>(null);
  const closeStream = useRef<(() => void) | null>(null);
  useEffect(() => () => closeStream.current?.(), []);

  const migrate = async (folder: string) => {
    setRunning(true);
    setProgress({ current: 0, total: 0, progress: 0, status: 'downloading', filename: t('models.migrateDialog.preparing') });
    try {
      const { moved } = await apiClient.migrateModels(folder);
      if (moved === 0) {
        toast({ title: t('models.toast.noModelsToMigrate'), description: t('models.toast.noModelsToMigrateDescription') });
        return;
      }
      const follow = followMigration(
        apiClient.getMigrationProgressUrl(),
        t('models.toast.migrationFailed'),
        t('models.toast.migrationConnectionLost'),
        setProgress,
      );
      closeStream.current = follow.close;
      try {
        await follow.done;
      } finally {
        follow.close();
        closeStream.current = null;
      }
      // The files are in the new folder now: from here on the folder is kept even if the restart fails.
      setCustomModelsDir(folder);
      setProgress({ current: 1, total: 1, progress: 100, status: 'complete', filename: t('models.migrateDialog.restartingServer') });
      await platform.lifecycle.restartServer(folder);
      void invalidateAfter.everything(client);
      toast({ title: t('models.toast.migrated') });
    } catch (e) {
      toast({
        title: t('models.toast.migrationFailed'),
        description: e instanceof Error && e.message ? e.message : t('models.toast.migrationFailedGeneric'),
        variant: 'destructive',
      });
    } finally {
      setRunning(false);
      setProgress(null);
    }
  };

  const resetToDefault = async () => {
    setCustomModelsDir(null);
    toast({ title: t('models.toast.resetToDefault') });
    try {
      // An empty text makes the shell forget its stored folder, so the backend starts on its default one.
      await platform.lifecycle.restartServer('');
    } catch (e) {
      toast({
        title: t('models.toast.restartFailed'),
        description: e instanceof Error && e.message ? e.message : String(e),
        variant: 'destructive',
      });
    } finally {
      void invalidateAfter.everything(client);
    }
  };

  return { running, progress, migrate, resetToDefault };
}
