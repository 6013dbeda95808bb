import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { SettingRow, SettingsColumns, SettingsSection } from '@/components/settings';
import { Button } from '@/components/ui/button';
import { Slider } from '@/components/ui/slider';
import { Toggle } from '@/components/ui/toggle';
import { useGenerationSettings } from '@/lib/query/settings';
import { usePlatform } from '@/platform';
import { useGenerationsFolder } from '../hooks/useGenerationsFolder';
import { withGenerationDefaults } from '../lib/generationDefaults';

export function GenerationSettingsPage() {
  const { t } = useTranslation();
  const { settings: record, update } = useGenerationSettings();
  const settings = withGenerationDefaults(record);
  const [chunk, setChunk] = useState(settings.max_chunk_chars);
  const [crossfade, setCrossfade] = useState(settings.crossfade_ms);
  // The sliders show their own value while dragged and follow the record whenever it changes.
  useEffect(() => setChunk(settings.max_chunk_chars), [settings.max_chunk_chars]);
  useEffect(() => setCrossfade(settings.crossfade_ms), [settings.crossfade_ms]);

  return (
    <SettingsColumns aside={<GenerationAside />}>
      <SettingsSection title={t('settings.generation.title')} description={t('settings.generation.description')}>
        <SettingRow
          title={t('settings.generation.chunkLimit.title')}
          description={t('settings.generation.chunkLimit.description')}
          htmlFor="settings-chunk-limit"
          action={
            <span className="text-sm tabular-nums text-muted-foreground" data-testid="chunk-limit-value">
              {t('settings.generation.chunkLimit.value', { chars: chunk })}
            </span>
          }
        >
          <Slider
            id="settings-chunk-limit"
            aria-label={t('settings.generation.chunkLimit.title')}
            min={100}
            max={5000}
            step={50}
            value={[chunk]}
            onValueChange={([v]) => setChunk(v)}
            onValueCommit={([v]) => update({ max_chunk_chars: v })}
          />
        </SettingRow>
        <SettingRow
          title={t('settings.generation.crossfade.title')}
          description={t('settings.generation.crossfade.description')}
          htmlFor="settings-crossfade"
          action={
            <span className="text-sm tabular-nums text-muted-foreground" data-testid="crossfade-value">
              {crossfade === 0
                ? t('settings.generation.crossfade.cut')
                : t('settings.generation.crossfade.ms', { ms: crossfade })}
            </span>
          }
        >
          <Slider
            id="settings-crossfade"
            aria-label={t('settings.generation.crossfade.title')}
            min={0}
            max={200}
            step={10}
            value={[crossfade]}
            onValueChange={([v]) => setCrossfade(v)}
            onValueCommit={([v]) => update({ crossfade_ms: v })}
          />
        </SettingRow>
        <SettingRow
          title={t('settings.generation.normalize.title')}
          description={t('settings.generation.normalize.description')}
          htmlFor="settings-normalize"
          action={
            <Toggle
              id="settings-normalize"
              checked={settings.normalize_audio}
              onCheckedChange={(v) => update({ normalize_audio: v })}
            />
          }
        />
        <SettingRow
          title={t('settings.generation.autoplay.title')}
          description={t('settings.generation.autoplay.description')}
          htmlFor="settings-autoplay"
          action={
            <Toggle
              id="settings-autoplay"
              checked={settings.autoplay_on_generate}
              onCheckedChange={(v) => update({ autoplay_on_generate: v })}
            />
          }
        />
        <GenerationsFolderRow />
      </SettingsSection>
    </SettingsColumns>
  );
}

function GenerationsFolderRow() {
  const { t } = useTranslation();
  const platform = usePlatform();
  const path = useGenerationsFolder();
  const [opening, setOpening] = useState(false);
  const open = async () => {
    if (!path) return;
    setOpening(true);
    try {
      await platform.filesystem.openPath(path);
    } catch (e) {
      console.error('Failed to open generations folder:', e);
    } finally {
      setOpening(false);
    }
  };
  return (
    <SettingRow
      title={t('settings.generation.folder.title')}
      description={
        path ? <span className="font-mono">{path}</span> : t('settings.generation.folder.description')
      }
      action={
        <Button variant="outline" size="sm" disabled={!path || opening} onClick={() => void open()}>
          {t('settings.generation.folder.open')}
        </Button>
      }
    />
  );
}

function GenerationAside() {
  const { t } = useTranslation();
  return (
    <>
      <div className="space-y-2">
        <h3 className="text-sm font-semibold">{t('settings.generation.sidebar.aboutTitle')}</h3>
        <p className="text-sm text-muted-foreground">{t('settings.generation.sidebar.aboutBody')}</p>
      </div>
      <div className="space-y-2">
        <h3 className="text-sm font-semibold">{t('settings.generation.sidebar.differencesTitle')}</h3>
        <ul className="space-y-2 text-sm text-muted-foreground">
          {(['clone', 'engines', 'agentReady'] as const).map((k) => (
            <li key={k}>
              <strong className="font-semibold text-foreground">{t(`settings.generation.sidebar.${k}.title`)}</strong>{' '}
              {t(`settings.generation.sidebar.${k}.body`)}
            </li>
          ))}
        </ul>
      </div>
    </>
  );
}
