import { useTranslation } from 'react-i18next';
import { cn } from '@/lib/utils';
import { chordKeyLabel, chordKeySide } from '../lib/chordKeys';

export function ChordKeyBadge({ name, size = 'sm' }: { name: string; size?: 'sm' | 'lg' }) {
  const side = chordKeySide(name);
  return (
    <kbd
      data-key={name}
      className={cn(
        'relative inline-flex items-center justify-center rounded-md border bg-muted font-mono text-foreground shadow-sm',
        size === 'lg' ? 'h-8 min-w-8 px-2.5 text-sm' : 'h-6 min-w-6 px-1.5 text-[11px]',
      )}
    >
      {chordKeyLabel(name)}
      {side && (
        <span
          className={cn(
            'absolute -right-1 -top-1 rounded-full bg-accent px-[3px] font-sans font-semibold leading-none text-accent-foreground',
            size === 'lg' ? 'text-[9px] py-[2px]' : 'text-[8px] py-[1px]',
          )}
        >
          {side}
        </span>
      )}
    </kbd>
  );
}

/** The keys of a chord as small badges; an empty chord shows "Not set" or nothing. */
export function ChordKeyBadges({ keys, showNotSet = false, size = 'sm' }: { keys: readonly string[]; showNotSet?: boolean; size?: 'sm' | 'lg' }) {
  const { t } = useTranslation();
  if (keys.length === 0) {
    return showNotSet ? <span className="text-sm italic text-muted-foreground">{t('captures.chord.notSet')}</span> : null;
  }
  return (
    <span className="inline-flex flex-wrap items-center gap-1.5">
      {keys.map((k) => (
        <ChordKeyBadge key={k} name={k} size={size} />
      ))}
    </span>
  );
}
