import { useEffect, useState } from 'react';
import { apiClient } from '@/lib/api/client';
import type { ActiveDownload } from '@/lib/api/types';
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

/**
 * Every 30 s, takes up the generations the server runs (started elsewhere, or whose stream failed) and
 * returns the running model downloads.
 */
export function useActiveTaskWatcher(): ActiveDownload[] {
  const [downloads, setDownloads] = useState<ActiveDownload[]>([]);
  useEffect(() => {
    let alive = true;
    const poll = async () => {
      try {
        const tasks = await apiClient.getActiveTasks();
        if (!alive) return;
        const { addPendingGeneration } = useGenerationStore.getState();
        for (const g of tasks.generations ?? []) if (g.task_id) addPendingGeneration(g.task_id);
        setDownloads(tasks.downloads ?? []);
      } catch (error) {
        console.debug('Failed to fetch active tasks:', error);
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), ACTIVE_TASK_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
  return downloads;
}
