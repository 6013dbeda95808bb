export { queryClient, createQueryClient, invalidateOnServerChange } from './queryClient';
export { queryKeys } from './keys';
export * from './queries';
export * from './settings';
export * from './cacheWrites';
export { invalidateAfter } from './invalidation';
export { followServerChanges, useServerChanges } from './serverChanges';
