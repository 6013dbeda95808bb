import { QueryClient } from '@tanstack/react-query';
import { onServerUrlChange } from '@/stores/serverStore';

export const STALE_TIME_MS = 300_000;
export const GC_TIME_MS = 600_000;

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: STALE_TIME_MS,
        gcTime: GC_TIME_MS,
        retry: 1,
        refetchOnWindowFocus: false,
      },
      mutations: { retry: false },
    },
  });
}

export const queryClient = createQueryClient();

/** A new backend address makes every cached answer suspect: refetch what is shown from the new one. */
export function invalidateOnServerChange(client: QueryClient): () => void {
  return onServerUrlChange(() => {
    void client.invalidateQueries();
  });
}

invalidateOnServerChange(queryClient);
