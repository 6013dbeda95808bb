import { useMutation, useQueryClient } from '@tanstack/react-query';
import { apiClient } from '@/lib/api/client';
import { queryKeys } from '@/lib/query/keys';

export const PROFILE_ARCHIVE_SUFFIX = '.quillmar.zip';

export function isProfileArchiveName(name: string): boolean {
  return name.endsWith(PROFILE_ARCHIVE_SUFFIX);
}

export function useImportProfile() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (file: File) => apiClient.importProfile(file),
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.profiles() }),
  });
}
