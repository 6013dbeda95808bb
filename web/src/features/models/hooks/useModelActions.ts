import { useQueryClient } from '@tanstack/react-query';
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from '@/hooks/use-toast';
import { useModelDownloadToast } from '@/hooks/useModelDownloadToast';
import { apiClient } from '@/lib/api/client';
import type { ActiveTasks, ModelStatusList } from '@/lib/api/types';
import { dropFailedDownload } from '@/lib/query/cacheWrites';
import { invalidateAfter } from '@/lib/query/invalidation';
import { buildProblems } from '../lib/problems';

export interface TrackedDownload {
  name: string;
  displayName: string;
}

const message = (e: unknown): string | undefined => (e instanceof Error && e.message ? e.message : undefined);

/** The Models page's download, cancel, problems, unload and delete state and actions. */
export function useModelActions(status: ModelStatusList | undefined, tasks: ActiveTasks | undefined) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const [tracked, setTracked] = useState<TrackedDownload | null>(null);
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(new Set());
  const [localErrors, setLocalErrors] = useState<ReadonlyMap<string, string>>(new Map());
  const [problemsExpanded, setProblemsExpanded] = useState(false);
  const [cancelling, setCancelling] = useState<ReadonlySet<string>>(new Set());
  const [clearing, setClearing] = useState(false);
  const [unloading, setUnloading] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);

  const problems = useMemo(
    () => buildProblems(tasks?.downloads, dismissed, localErrors),
    [tasks?.downloads, dismissed, localErrors],
  );

  useModelDownloadToast({
    modelName: tracked?.name ?? '',
    displayName: tracked?.displayName ?? '',
    enabled: tracked !== null,
    started: true,
    onComplete: () => {
      setTracked(null);
      void invalidateAfter.modelDownloadProgressed(client);
    },
    onError: (error) => {
      const name = tracked?.name;
      if (name) setLocalErrors((m) => new Map(m).set(name, error));
      setProblemsExpanded(true);
      setTracked(null);
      void invalidateAfter.modelDownloadFailed(client);
    },
  });

  const rowState = (name: string, downloading: boolean) => {
    const failed = problems.has(name);
    return {
      failed,
      downloading: (downloading || tracked?.name === name) && !failed && !dismissed.has(name),
    };
  };

  const download = async (name: string) => {
    setDismissed((s) => {
      const next = new Set(s);
      next.delete(name);
      return next;
    });
    try {
      await apiClient.triggerModelDownload(name);
      const displayName = status?.models.find((m) => m.model_name === name)?.display_name || name;
      // A failure of an earlier attempt is over once a new one runs: kept, it would count the model as failed, so
      // its row could not show the new download and would still show the failure once the model is on disk. That
      // goes for the page's own text and for the entry the cached task list holds until it is read again. A refused
      // request leaves both, since nothing new has started.
      setLocalErrors((m) => {
        if (!m.has(name)) return m;
        const next = new Map(m);
        next.delete(name);
        return next;
      });
      dropFailedDownload(client, name);
      setTracked({ name, displayName });
      void invalidateAfter.modelDownloadProgressed(client);
    } catch (e) {
      setTracked(null);
      toast({
        title: t('models.toast.downloadFailed'),
        description: message(e) ?? t('common.unknownError'),
        variant: 'destructive',
      });
    }
  };

  const cancel = async (name: string) => {
    const before = { dismissed, localErrors, tracked };
    setDismissed((s) => new Set(s).add(name));
    setLocalErrors((m) => {
      const next = new Map(m);
      next.delete(name);
      return next;
    });
    if (tracked?.name === name) setTracked(null);
    setCancelling((s) => new Set(s).add(name));
    try {
      await apiClient.cancelDownload(name);
      await invalidateAfter.tasksCleared(client);
    } catch {
      setDismissed(before.dismissed);
      setLocalErrors(before.localErrors);
      setTracked(before.tracked);
      toast({
        title: t('models.toast.cancelFailed'),
        description: t('models.toast.cancelFailedDescription'),
        variant: 'destructive',
      });
    } finally {
      setCancelling((s) => {
        const next = new Set(s);
        next.delete(name);
        return next;
      });
    }
  };

  const clearAll = async () => {
    setClearing(true);
    try {
      await apiClient.clearAllTasks();
      setDismissed(new Set());
      setLocalErrors(new Map());
      setTracked(null);
      await invalidateAfter.tasksCleared(client);
    } catch (e) {
      console.error('[models] clearing the task list failed:', e);
    } finally {
      setClearing(false);
    }
  };

  const unload = async (name: string) => {
    setUnloading(name);
    try {
      await apiClient.unloadModel(name);
      toast({ title: t('models.toast.unloaded'), description: t('models.toast.unloadedDescription', { name }) });
      await invalidateAfter.modelRemoved(client);
    } catch (e) {
      toast({ title: t('models.toast.unloadFailed'), description: message(e), variant: 'destructive' });
    } finally {
      setUnloading(null);
    }
  };

  /** Resolves true once the model is gone, so the caller can close its dialogs. */
  const remove = async (name: string, displayName: string): Promise<boolean> => {
    setDeleting(true);
    try {
      await apiClient.deleteModel(name);
      toast({
        title: t('models.toast.deleted'),
        description: t('models.toast.deletedDescription', { name: displayName || t('models.defaultName') }),
      });
      void invalidateAfter.modelRemoved(client);
      return true;
    } catch (e) {
      toast({ title: t('models.toast.deleteFailed'), description: message(e), variant: 'destructive' });
      return false;
    } finally {
      setDeleting(false);
    }
  };

  return {
    problems,
    problemsExpanded,
    setProblemsExpanded,
    rowState,
    download,
    cancel,
    isCancelling: (name: string) => cancelling.has(name),
    clearAll,
    clearing,
    unload,
    unloading,
    remove,
    deleting,
  };
}

export type ModelActions = ReturnType<typeof useModelActions>;
