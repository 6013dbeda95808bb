import { downloadDisplayName } from '@/features/generation/hooks/useActiveTaskWatcher';
import { useModelDownloadToast } from '@/hooks/useModelDownloadToast';

/** Follows one download that the server reports as running; draws nothing but its toast. */
export function DownloadTracker({ modelName }: { modelName: string }) {
  useModelDownloadToast({ modelName, displayName: downloadDisplayName(modelName), enabled: true });
  return null;
}
