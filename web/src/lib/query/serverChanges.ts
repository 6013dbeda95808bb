import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { openEventStream, type EventStreamHandle } from '@/lib/sse/eventStream';
import { useServerStore } from '@/stores/serverStore';
import { CHANGE_KINDS, invalidateAfter } from './invalidation';

// Things change behind the page's back: agents and scripts use the REST API and the MCP tools, the pill window
// saves captures. One stream of the backend names the kinds of stored things that changed, and the lists that show
// them are refreshed. The stream counts against the page's few event streams like any other.

interface ChangeMessage {
  revision?: number;
  kinds?: unknown;
}

/** Changes that arrive close together are refreshed together. */
export const CHANGE_BATCH_MS = 150;
/**
 * Waits before connecting again after the stream failed: the backend may be starting or restarting. It is a local
 * process, so a refused connection is cheap to try again, and until the stream is open the screens may be behind.
 */
export const RECONNECT_DELAYS_MS = [500, 1000, 2000];

/** Follows the backend's change stream until the returned function is called. */
export function followServerChanges(client: QueryClient, serverUrl: string): () => void {
  let stream: EventStreamHandle | null = null;
  let stopped = false;
  let failures = 0;
  let connections = 0;
  let reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  let batchTimer: ReturnType<typeof setTimeout> | undefined;
  const batch = new Set<string>();

  const flush = () => {
    batchTimer = undefined;
    const kinds = [...batch];
    batch.clear();
    void invalidateAfter.serverChanged(client, kinds);
  };
  const refresh = (kinds: Iterable<string>) => {
    for (const k of kinds) batch.add(k);
    batchTimer ??= setTimeout(flush, CHANGE_BATCH_MS);
  };

  const connect = () => {
    connections += 1;
    let startedLate = false;
    const handle = openEventStream<ChangeMessage>(`${serverUrl}/events/changes`, {
      onMessage: (message) => {
        failures = 0;
        const kinds = Array.isArray(message.kinds) ? message.kinds.filter((k): k is string => typeof k === 'string') : [];
        if (kinds.length > 0) {
          refresh(kinds);
          return;
        }
        // The first message only says the stream is open. What changed before it is unknown when the page was
        // without a stream: after a break, or while this stream waited for a free connection.
        if (connections > 1 || startedLate) refresh(CHANGE_KINDS);
      },
      onError: () => {
        stream = null;
        if (stopped) return;
        const delay = RECONNECT_DELAYS_MS[Math.min(failures, RECONNECT_DELAYS_MS.length - 1)];
        failures += 1;
        reconnectTimer = setTimeout(connect, delay);
      },
    });
    startedLate = handle.waiting;
    stream = handle;
  };
  connect();

  return () => {
    stopped = true;
    stream?.close();
    stream = null;
    clearTimeout(reconnectTimer);
    clearTimeout(batchTimer);
  };
}

/** Keeps the cached lists of the page in step with the backend for as long as the calling component lives. */
export function useServerChanges(): void {
  const client = useQueryClient();
  const serverUrl = useServerStore((s) => s.serverUrl);
  useEffect(() => {
    if (!serverUrl) return;
    return followServerChanges(client, serverUrl);
  }, [client, serverUrl]);
}
