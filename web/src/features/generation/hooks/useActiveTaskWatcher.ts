import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import type { ActiveDownload } from '@/lib/api/types';
import { activeTasksQuery } from '@/lib/query/queries';
import { useGenerationStore } from '@/stores/generationStore';

export const ACTIVE_TASK_POLL_MS = 30_000;

const DOWNLOAD_NAMES: Record<string, string> = {
  'qwen-tts-1.7B': 'Qwen TTS 1.7B',
  'qwen-tts-0.6B': 'Qwen TTS 0.6B',
  'whisper-base': 'Whisper Base',
  'whisper-small': 'Whisper Small',
  'whisper-medium': 'Whisper Medium',
  'whisper-large': 'Whisper Large',
};

export const downloadDisplayName = (modelName: string) => DOWNLOAD_NAMES[modelName] ?? modelName;

const NO_DOWNLOADS: ActiveDownload[] = [];

/**
 * Takes up the generations the server runs (started elsewhere, or whose stream failed) and returns the running
 * model downloads. Asked when the page loads and whenever the change stream names generations or models; while the
 * server runs generations, also every 30 s (a stream of this page may have failed). At rest it asks nothing.
 */
export function useActiveTaskWatcher(): ActiveDownload[] {
  const { data } = useQuery({
    ...activeTasksQuery(),
    refetchInterval: (q) => ((q.state.data?.generations?.length ?? 0) > 0 ? ACTIVE_TASK_POLL_MS : false),
  });
  useEffect(() => {
    const { addPendingGeneration } = useGenerationStore.getState();
    for (const g of data?.generations ?? []) if (g.task_id) addPendingGeneration(g.task_id);
  }, [data]);
  return data?.downloads ?? NO_DOWNLOADS;
}
