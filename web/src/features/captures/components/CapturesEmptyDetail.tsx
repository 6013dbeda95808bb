import { Captions } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';
import { Button } from '@/components/ui';
import type { CaptureSettings } from '@/lib/api/types';
import type { CaptureReadinessResult } from '../hooks/useCaptureReadiness';
import { CaptureReadinessPanel } from './CaptureReadinessPanel';
import { ChordKeyBadges } from './ChordKeyBadges';

function Centered({ children }: { children: ReactNode }) {
  // Centred by auto margins, not by centring the content: content taller than a small window then overflows
  // downwards, where the column scrolls, instead of upwards under the header.
  return (
    <div className="flex h-full min-h-[320px] flex-col">
      <div className="my-auto flex flex-col items-center gap-3 text-center">{children}</div>
    </div>
  );
}

/** What the detail column shows without a selected capture: the first case that applies. */
export function CapturesEmptyDetail({
  loading,
  failed = false,
  hasCaptures,
  settings,
  readiness,
}: {
  loading: boolean;
  /** The list could not be read: it is not known to be empty, so no empty-archive text. */
  failed?: boolean;
  hasCaptures: boolean;
  settings: CaptureSettings | undefined;
  readiness: CaptureReadinessResult;
}) {
  const { t } = useTranslation();
  const icon = <Captions className="h-8 w-8 text-muted-foreground" />;
  if (loading) {
    return (
      <Centered>
        {icon}
        <p className="text-sm text-muted-foreground">{t('captures.empty.loading')}</p>
      </Centered>
    );
  }
  if (failed) {
    return (
      <Centered>
        {icon}
        <p className="text-sm text-muted-foreground">{t('captures.empty.loadFailed')}</p>
      </Centered>
    );
  }
  if (hasCaptures) {
    return (
      <Centered>
        {icon}
        <p className="text-sm text-muted-foreground">{t('captures.empty.pickOne')}</p>
      </Centered>
    );
  }
  const enabled = settings?.hotkey_enabled ?? false;
  if (enabled && !readiness.canRecord) {
    return (
      <Centered>
        <CaptureReadinessPanel readiness={readiness} />
      </Centered>
    );
  }
  const chords = [
    { keys: settings?.chord_push_to_talk_keys ?? [], caption: t('captures.empty.holdToRecord') },
    { keys: settings?.chord_toggle_to_talk_keys ?? [], caption: t('captures.empty.toggleHandsFree') },
  ].filter((c) => c.keys.length > 0);
  if (enabled && chords.length > 0) {
    return (
      <Centered>
        <div className="space-y-3">
          {chords.map((c) => (
            <div key={c.caption} className="flex items-center justify-center gap-3">
              <ChordKeyBadges keys={c.keys} />
              <span className="text-sm text-muted-foreground">{c.caption}</span>
            </div>
          ))}
        </div>
        <p className="max-w-sm text-sm text-muted-foreground">{t('captures.empty.pressShortcut')}</p>
      </Centered>
    );
  }
  // Dictate and Import show only once both models are in: until then the next step is getting them.
  if (!readiness.canRecord) {
    return (
      <Centered>
        {icon}
        <p className="text-sm font-medium">{t('captures.empty.none')}</p>
        <p className="max-w-sm text-sm text-muted-foreground" data-testid="captures-models-first">
          {t('screens.captures.modelsFirst')}
        </p>
        {!readiness.isLoading && <CaptureReadinessPanel readiness={readiness} />}
      </Centered>
    );
  }
  return (
    <Centered>
      {icon}
      <p className="text-sm font-medium">{t('captures.empty.none')}</p>
      <p className="max-w-sm text-sm text-muted-foreground">{t('captures.empty.turnOnShortcut')}</p>
      <Button asChild variant="outline" size="sm">
        <Link to="/settings/captures">{t('captures.empty.openSettings')}</Link>
      </Button>
    </Centered>
  );
}
