import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import changelog from '../../../../CHANGELOG.md?raw';
import { Badge } from '@/components/ui/badge';
import { cn } from '@/lib/utils';
import { lineCount, parseReleaseNotes, type ReleaseNotesEntry } from '../lib/releaseNotes';
import { ReleaseNotesBody } from './ReleaseNotesBody';

const COLLAPSE_AFTER_LINES = 12;

/** The release notes compiled into the page, newest first. */
export function ChangelogPage({ text = changelog }: { text?: string }) {
  const entries = useMemo(() => parseReleaseNotes(text), [text]);
  return (
    <div className="max-w-[672px] space-y-6">
      {entries.map((entry, i) => (
        <EntryCard key={`${entry.version}-${i}`} entry={entry} />
      ))}
    </div>
  );
}

function EntryCard({ entry }: { entry: ReleaseNotesEntry }) {
  const { t } = useTranslation();
  const long = lineCount(entry.body) > COLLAPSE_AFTER_LINES;
  const [expanded, setExpanded] = useState(false);
  const collapsed = long && !expanded;
  return (
    <article className="border-b pb-6">
      <header className="mb-3 flex items-baseline gap-3">
        <h2 className="text-[20px] font-semibold">{entry.version}</h2>
        {entry.date && <span className="text-xs text-muted-foreground">{entry.date}</span>}
        {entry.version === 'Unreleased' && <Badge variant="outline">{t('settings.changelog.devBadge')}</Badge>}
      </header>
      <div className={cn('relative', collapsed && 'max-h-[192px] overflow-hidden')} data-collapsed={collapsed || undefined}>
        <ReleaseNotesBody body={entry.body} />
        {collapsed && (
          <div className="pointer-events-none absolute inset-x-0 bottom-0 h-16 bg-gradient-to-t from-background to-transparent" />
        )}
      </div>
      {long && (
        <button
          type="button"
          className="mt-2 text-sm font-medium text-accent hover:underline"
          onClick={() => setExpanded((v) => !v)}
        >
          {expanded ? t('settings.changelog.showLess') : t('settings.changelog.showMore')}
        </button>
      )}
    </article>
  );
}
