import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef } from 'react';
import { apiClient } from '@/lib/api/client';
import type { GenerationSettings, GenerationStatusEvent } from '@/lib/api/types';
import { generationSettingsQuery, invalidateAfter, queryKeys } from '@/lib/query';
import { openEventStream, type EventStreamHandle } from '@/lib/sse/eventStream';
import { toast } from '@/hooks/use-toast';
import { useGenerationStore } from '@/stores/generationStore';
import { usePlayerStore } from '@/stores/playerStore';

const QUIET_SOURCES = new Set(['mcp', 'rest']);

/**
 * One status stream per pending generation, for the life of the main window: on completion the history is
 * refreshed, a pending story add is made and the audio may start; on failure the user is told.
 */
export function useGenerationStatusWatcher() {
  const client = useQueryClient();
  // Loaded here so the autoplay choice is known when a generation completes; read at that moment.
  useQuery(generationSettingsQuery());
  const pending = useGenerationStore((s) => s.pendingGenerationIds);
  const streams = useRef(new Map<string, EventStreamHandle>());

  useEffect(() => {
    const open = streams.current;
    for (const [id, stream] of open) {
      if (!pending.has(id)) {
        stream.close();
        open.delete(id);
      }
    }
    for (const id of pending) {
      if (open.has(id)) continue;
      const finish = () => {
        open.get(id)?.close();
        open.delete(id);
        useGenerationStore.getState().removePendingGeneration(id);
      };
      open.set(
        id,
        openEventStream<GenerationStatusEvent>(apiClient.getGenerationStatusUrl(id), {
          onMessage: (event) => {
            if (event.status === 'completed') {
              finish();
              void invalidateAfter.historyStreamEnded(client);
              void addToStory(id, event);
              autoplay(id, event);
            } else if (event.status === 'failed' || event.status === 'not_found') {
              finish();
              useGenerationStore.getState().removePendingStoryAdd(id);
              void invalidateAfter.historyStreamEnded(client);
              toast({
                title: event.status === 'not_found' ? 'Generation not found' : 'Generation failed',
                description: event.error || 'An error occurred during generation',
                variant: 'destructive',
              });
            }
          },
          onError: () => {
            // The next active-task poll picks the generation up again if the server still runs it; the story
            // it was made for is kept, so that a completion seen on the new stream still joins it.
            finish();
            void invalidateAfter.historyStreamEnded(client);
          },
        }),
      );
    }
  }, [pending, client]);

  useEffect(() => {
    const open = streams.current;
    return () => {
      for (const stream of open.values()) stream.close();
      open.clear();
    };
  }, []);

  async function addToStory(id: string, event: GenerationStatusEvent) {
    const storyId = useGenerationStore.getState().removePendingStoryAdd(id);
    if (!storyId) return;
    try {
      await apiClient.addStoryItem(storyId, id);
      void invalidateAfter.storyEdit(client, storyId);
      toast({
        title: 'Added to story',
        description: event.duration
          ? `Audio generated (${event.duration.toFixed(2)}s) and added to story`
          : 'Audio generated and added to story',
      });
    } catch {
      toast({ title: 'Generation complete', description: 'Audio generated but failed to add to story', variant: 'destructive' });
    }
  }

  function autoplay(id: string, event: GenerationStatusEvent) {
    const settings = client.getQueryData<GenerationSettings>(queryKeys.generationSettings());
    const player = usePlayerStore.getState();
    if (settings && settings.autoplay_on_generate === false) return;
    if (player.isPlaying || (event.source && QUIET_SOURCES.has(event.source))) return;
    player.setAudioWithAutoPlay(apiClient.getAudioUrl(id), id, null, null);
  }
}
