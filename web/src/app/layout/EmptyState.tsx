import { useTranslation } from 'react-i18next';

/** What a screen shows until its own content is built: its translated title and nothing else. */
export function EmptyState({ titleKey }: { titleKey: string }) {
  const { t } = useTranslation();
  return (
    <div className="flex h-full flex-col overflow-y-auto py-6" data-testid="empty-route">
      <h1 className="text-2xl font-bold">{t(titleKey)}</h1>
    </div>
  );
}
