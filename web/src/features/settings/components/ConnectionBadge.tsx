import { Loader2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useServerHealth } from '@/lib/query/settings';

/** Live state of the backend at the stored address; a new address starts a new cycle. */
export function ConnectionBadge() {
  const { t } = useTranslation();
  const health = useServerHealth();
  if (health.isLoading) {
    return (
      <span className="flex items-center gap-1.5 text-xs text-muted-foreground" data-testid="connection-badge">
        <Loader2 className="h-3 w-3 animate-spin" />
        {t('settings.general.connection.connecting')}
      </span>
    );
  }
  if (health.isError) {
    return (
      <span className="flex items-center gap-1.5 text-xs text-muted-foreground" data-testid="connection-badge">
        <span className="h-2 w-2 rounded-full bg-red-500" />
        {t('settings.general.connection.offline')}
      </span>
    );
  }
  if (health.data !== undefined) {
    return (
      <span className="flex items-center gap-1.5 text-xs text-muted-foreground" data-testid="connection-badge">
        <span className="relative flex h-2 w-2">
          <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-accent opacity-60" />
          <span className="relative inline-flex h-2 w-2 rounded-full bg-accent" />
        </span>
        {t('settings.general.connection.online')}
      </span>
    );
  }
  return null;
}
