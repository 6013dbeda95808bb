import { queryOptions } from '@tanstack/react-query';
import type { HubModelInfo } from '@/lib/api/types';
import { queryKeys } from '@/lib/query/keys';

export const HUB_URL = 'https://huggingface.co';

export function hubRepoUrl(repoId: string): string {
  return `${HUB_URL}/${repoId}`;
}

export async function fetchHubModelInfo(repoId: string): Promise<HubModelInfo> {
  // The repository id holds one "/" (owner/name), which is part of the path, so only the pieces are encoded.
  const path = repoId.split('/').map(encodeURIComponent).join('/');
  const res = await fetch(`${HUB_URL}/api/models/${path}`);
  if (!res.ok) throw new Error(`Failed to fetch model info: ${res.status}`);
  return (await res.json()) as HubModelInfo;
}

export const hubModelInfoQuery = (repoId: string | undefined, open: boolean) =>
  queryOptions({
    queryKey: queryKeys.hfModelInfo(repoId ?? ''),
    queryFn: () => fetchHubModelInfo(repoId as string),
    enabled: open && !!repoId,
    staleTime: 30 * 60_000,
    retry: 1,
  });
