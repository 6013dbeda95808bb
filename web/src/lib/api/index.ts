export { apiClient, ApiClient } from './client';
export { detailToMessage } from './errors';
export { formatTimeAgo, parseServerTimestamp } from './time';
export type * from './types';
