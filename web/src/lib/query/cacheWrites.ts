import type { QueryClient } from '@tanstack/react-query';
import { apiClient } from '@/lib/api/client';
import type { ActiveTasks, Capture, CaptureList, McpBinding } from '@/lib/api/types';
import { queryKeys } from './keys';

/** Puts a new capture at the front of the cached list (once), then asks the server for the truth. */
export function addCaptureToCache(client: QueryClient, capture: Capture): Promise<void> {
  const key = queryKeys.captures();
  const list = client.getQueryData<CaptureList>(key);
  if (list && !list.items.some((c) => c.id === capture.id)) {
    client.setQueryData<CaptureList>(key, { items: [capture, ...list.items], total: list.total + 1 });
  }
  return client.invalidateQueries({ queryKey: key });
}

/** Removes an MCP binding from the cached list before the server confirms; the old list returns on failure. */
export async function removeMcpBinding(client: QueryClient, clientId: string): Promise<void> {
  const key = queryKeys.mcpBindings();
  await client.cancelQueries({ queryKey: key });
  const previous = client.getQueryData<{ items: McpBinding[] }>(key);
  if (previous) client.setQueryData(key, { items: previous.items.filter((b) => b.client_id !== clientId) });
  try {
    await apiClient.deleteMCPBinding(clientId);
  } catch (e) {
    if (previous) client.setQueryData(key, previous);
    throw e;
  } finally {
    void client.invalidateQueries({ queryKey: key });
  }
}

/**
 * A new download of the model has started: the failure of its last attempt that the cached task list still holds is
 * over. Dropped at once, so that nothing shows the model as failed for the round trip until the list is read again.
 */
export function dropFailedDownload(client: QueryClient, modelName: string): void {
  client.setQueryData<ActiveTasks>(queryKeys.activeTasks(), (tasks) =>
    tasks?.downloads.some((d) => d.model_name === modelName && d.status === 'error')
      ? { ...tasks, downloads: tasks.downloads.filter((d) => d.model_name !== modelName || d.status !== 'error') }
      : tasks,
  );
}
