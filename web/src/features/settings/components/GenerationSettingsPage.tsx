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

interface SliderRowProps {
  id: string;
  title: string;
  description: string;
  min: number;
  max: number;
  step: number;
  /** The stored value; the slider follows it whenever it changes. */
  value: number;
  format: (value: number) => string;
  testId: string;
  /** Called once the user lets go: one request per change, not one per step of a drag. */
  onCommit: (value: number) => void;
}

function SliderRow({ id, title, description, min, max, step, value, format, testId, onCommit }: SliderRowProps) {
  // The slider shows its own value while dragged.
  const [shown, setShown] = useState(value);
  useEffect(() => setShown(value), [value]);
  return (
    <SettingRow
      title={title}
      description={description}
      htmlFor={id}
      action={
        <span className="text-sm tabular-nums text-muted-foreground" data-testid={testId}>
          {format(shown)}
        </span>
      }
    >
      <Slider
        id={id}
        aria-label={title}
        min={min}
        max={max}
        step={step}
        value={[shown]}
        onValueChange={([v]) => setShown(v)}
        onValueCommit={([v]) => onCommit(v)}
      />
    </SettingRow>
  );
}

function ToggleRow({ id, title, description, checked, onChange }: { id: string; title: string; description: string; checked: boolean; onChange: (value: boolean) => void }) {
  return (
    <SettingRow title={title} description={description} htmlFor={id} action={<Toggle id={id} checked={checked} onCheckedChange={onChange} />} />
  );
}

export function GenerationSettingsPage() {
  const { t } = useTranslation();
  const { settings: record, update } = useGenerationSettings();
  const settings = withGenerationDefaults(record);

  return (
    <SettingsColumns aside={<GenerationAside />}>
      <SettingsSection title={t('settings.generation.title')} description={t('settings.generation.description')}>
        <SliderRow
          id="settings-chunk-limit"
          title={t('settings.generation.chunkLimit.title')}
          description={t('settings.generation.chunkLimit.description')}
          min={100}
          max={5000}
          step={50}
          value={settings.max_chunk_chars}
          format={(chars) => t('settings.generation.chunkLimit.value', { chars })}
          testId="chunk-limit-value"
          onCommit={(v) => update({ max_chunk_chars: v })}
        />
        <SliderRow
          id="settings-crossfade"
          title={t('settings.generation.crossfade.title')}
          description={t('settings.generation.crossfade.description')}
          min={0}
          max={200}
          step={10}
          value={settings.crossfade_ms}
          format={(ms) => (ms === 0 ? t('settings.generation.crossfade.cut') : t('settings.generation.crossfade.ms', { ms }))}
          testId="crossfade-value"
          onCommit={(v) => update({ crossfade_ms: v })}
        />
        <ToggleRow
          id="settings-normalize"
          title={t('settings.generation.normalize.title')}
          description={t('settings.generation.normalize.description')}
          checked={settings.normalize_audio}
          onChange={(v) => update({ normalize_audio: v })}
        />
        <ToggleRow
          id="settings-autoplay"
          title={t('settings.generation.autoplay.title')}
          description={t('settings.generation.autoplay.description')}
          checked={settings.autoplay_on_generate}
          onChange={(v) => update({ autoplay_on_generate: v })}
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
