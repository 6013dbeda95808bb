import { useQuery } from '@tanstack/react-query';
import { Check, ChevronDown, FolderOpen, Info, Keyboard, Laptop, Lock, Volume2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { SettingRow, SettingsColumns, SettingsSection } from '@/components/settings';
import {
  Button,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Toggle,
} from '@/components/ui';
import { toast } from '@/hooks/use-toast';
import type { CaptureSettings } from '@/lib/api/types';
import { profilesQuery, useCaptureSettings } from '@/lib/query';
import { usePlatform } from '@/platform';
import { useCaptureReadiness } from '../hooks/useCaptureReadiness';
import { useCapturesFolder } from '../hooks/useCapturesFolder';
import { defaultChord } from '../lib/chordKeys';
import { useHotkeySyncStore } from '../stores/hotkeySyncStore';
import { CaptureReadinessPanel } from './CaptureReadinessPanel';
import { ChordKeyBadges } from './ChordKeyBadges';
import { ChordPickerDialog } from './ChordPickerDialog';
import { DictationPillPreview } from './DictationPillPreview';
import { AccessibilityPermissionBanner, InputMonitoringPermissionBanner } from './PermissionBanners';

const STT_MODELS: [string, string][] = [
  ['base', 'fast'],
  ['small', 'balanced'],
  ['medium', 'higher'],
  ['large', 'best'],
  ['turbo', 'nearBest'],
];
const LLM_MODELS: [string, string, string][] = [
  ['0.6B', 'size06', 'veryFast'],
  ['1.7B', 'size17', 'fast'],
  ['4B', 'size40', 'fullQuality'],
];
const LANGUAGES = ['auto', 'en', 'es', 'fr', 'de', 'ja', 'zh', 'hi'];

/** The tab's view of the record: what the user sees before changing anything. */
export function withCaptureDefaults(s: Partial<CaptureSettings> | undefined): CaptureSettings {
  return {
    hotkey_enabled: s?.hotkey_enabled ?? false,
    chord_push_to_talk_keys: s?.chord_push_to_talk_keys ?? defaultChord('push'),
    chord_toggle_to_talk_keys: s?.chord_toggle_to_talk_keys ?? defaultChord('toggle'),
    allow_auto_paste: s?.allow_auto_paste ?? true,
    stt_model: s?.stt_model ?? 'turbo',
    language: s?.language ?? 'auto',
    auto_refine: s?.auto_refine ?? true,
    llm_model: s?.llm_model ?? '0.6B',
    smart_cleanup: s?.smart_cleanup ?? true,
    self_correction: s?.self_correction ?? true,
    preserve_technical: s?.preserve_technical ?? true,
    default_playback_voice_id: s?.default_playback_voice_id ?? null,
  };
}

export function CaptureSettingsTab() {
  const { t } = useTranslation();
  const platform = usePlatform();
  const { settings: record, update } = useCaptureSettings();
  const s = withCaptureDefaults(record);
  const readiness = useCaptureReadiness();
  const sync = useHotkeySyncStore();
  const profiles = useQuery(profilesQuery()).data ?? [];
  const folder = useCapturesFolder();
  const [opening, setOpening] = useState(false);
  const [picker, setPicker] = useState<'push' | 'toggle' | null>(null);

  // A chord the shell refused is not watched: the switch says so instead of reading on.
  const shortcutOn = s.hotkey_enabled && !(platform.metadata.isNativeShell && sync.error !== null && !sync.armed);

  const switchShortcut = (on: boolean) => {
    update({ hotkey_enabled: on });
    if (!on) return;
    const names = [
      readiness.missing.includes('stt') ? readiness.stt?.display_name : undefined,
      readiness.missing.includes('llm') ? readiness.llm?.display_name : undefined,
    ].filter((n): n is string => !!n);
    const count = readiness.missing.filter((m) => m === 'stt' || m === 'llm').length;
    if (count > 0) {
      toast({
        title: t('captures.toast.shortcutNotArmed'),
        description: t('captures.toast.shortcutNotArmedDescription', { count, names: names.join(' and ') }),
      });
    }
  };

  const voice = profiles.find((p) => p.id === s.default_playback_voice_id);

  return (
    <SettingsColumns aside={<CaptureSettingsAside readiness={readiness} />}>
      <SettingsSection title={t('settings.captures.dictation.title')} description={t('settings.captures.dictation.description')}>
        <SettingRow
          title={t('settings.captures.dictation.globalShortcut.title')}
          description={t('settings.captures.dictation.globalShortcut.description')}
          htmlFor="hotkeyEnabled"
          action={<Toggle id="hotkeyEnabled" checked={shortcutOn} onCheckedChange={switchShortcut} />}
        >
          {s.hotkey_enabled && sync.error && !sync.armed ? (
            <p className="text-xs text-destructive" role="alert" data-testid="hotkey-sync-error">
              {sync.error}
            </p>
          ) : null}
          <InputMonitoringPermissionBanner enabled={s.hotkey_enabled} />
        </SettingRow>
        {(['push', 'toggle'] as const).map((kind) => {
          const base = kind === 'push' ? 'settings.captures.dictation.pushToTalk' : 'settings.captures.dictation.toggle';
          const keys = kind === 'push' ? s.chord_push_to_talk_keys : s.chord_toggle_to_talk_keys;
          return (
            <SettingRow
              key={kind}
              title={t(`${base}.title`)}
              description={t(`${base}.description`)}
              action={
                <div className="flex items-center gap-3">
                  <ChordKeyBadges keys={keys} showNotSet />
                  <Button variant="outline" size="sm" disabled={!s.hotkey_enabled} onClick={() => setPicker(kind)}>
                    <Keyboard />
                    {t(`${base}.change`)}
                  </Button>
                </div>
              }
            />
          );
        })}
        <SettingRow title={t('settings.captures.dictation.preview.title')} description={t('settings.captures.dictation.preview.description')}>
          <DictationPillPreview enabled={s.hotkey_enabled} />
        </SettingRow>
        <SettingRow
          title={t('settings.captures.dictation.autoPaste.title')}
          description={t('settings.captures.dictation.autoPaste.description')}
          htmlFor="autoPaste"
          action={
            <Toggle id="autoPaste" checked={s.allow_auto_paste} disabled={!s.hotkey_enabled} onCheckedChange={(v) => update({ allow_auto_paste: v })} />
          }
        >
          <AccessibilityPermissionBanner />
        </SettingRow>
      </SettingsSection>

      <SettingsSection title={t('settings.captures.transcription.title')} description={t('settings.captures.transcription.description')}>
        <SettingRow
          title={t('settings.captures.transcription.model.title')}
          description={t('settings.captures.transcription.model.description')}
          htmlFor="sttModel"
          action={
            <Select value={s.stt_model} onValueChange={(v) => update({ stt_model: v })}>
              <SelectTrigger id="sttModel" className="w-[300px]">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                {STT_MODELS.map(([value, tail]) => (
                  <SelectItem key={value} value={value}>
                    {t(`settings.captures.transcription.model.${value}`, { tail: t(`settings.captures.transcription.model.tail.${tail}`) })}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          }
        />
        <SettingRow
          title={t('settings.captures.transcription.language.title')}
          description={t('settings.captures.transcription.language.description')}
          htmlFor="sttLanguage"
          action={
            <Select value={s.language} onValueChange={(v) => update({ language: v })}>
              <SelectTrigger id="sttLanguage" className="w-[180px]">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                {LANGUAGES.map((l) => (
                  <SelectItem key={l} value={l}>
                    {t(`settings.captures.transcription.language.${l}`)}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          }
        />
      </SettingsSection>

      <SettingsSection title={t('settings.captures.refinement.title')} description={t('settings.captures.refinement.description')}>
        <SettingRow
          title={t('settings.captures.refinement.auto.title')}
          description={t('settings.captures.refinement.auto.description')}
          htmlFor="autoRefine"
          action={<Toggle id="autoRefine" checked={s.auto_refine} onCheckedChange={(v) => update({ auto_refine: v })} />}
        />
        <SettingRow
          title={t('settings.captures.refinement.model.title')}
          description={t('settings.captures.refinement.model.description')}
          htmlFor="llmModel"
          action={
            <Select value={s.llm_model} onValueChange={(v) => update({ llm_model: v })} disabled={!s.auto_refine}>
              <SelectTrigger id="llmModel" className="w-[260px]">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                {LLM_MODELS.map(([value, key, tail]) => (
                  <SelectItem key={value} value={value}>
                    {t(`settings.captures.refinement.model.${key}`, { tail: t(`settings.captures.refinement.model.tail.${tail}`) })}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          }
        />
        {(
          [
            ['smartCleanup', 'smart_cleanup'],
            ['selfCorrection', 'self_correction'],
            ['preserveTechnical', 'preserve_technical'],
          ] as const
        ).map(([id, field]) => (
          <SettingRow
            key={id}
            title={t(`settings.captures.refinement.${id}.title`)}
            description={t(`settings.captures.refinement.${id}.description`)}
            htmlFor={id}
            action={<Toggle id={id} checked={s[field]} disabled={!s.auto_refine} onCheckedChange={(v) => update({ [field]: v })} />}
          />
        ))}
      </SettingsSection>

      <SettingsSection title={t('settings.captures.playback.title')} description={t('settings.captures.playback.description')}>
        <SettingRow
          title={t('settings.captures.playback.defaultVoice.title')}
          description={t('settings.captures.playback.defaultVoice.description')}
          action={
            <DropdownMenu>
              <DropdownMenuTrigger asChild>
                <Button variant="outline" size="sm" className="min-w-[220px] justify-between" disabled={profiles.length === 0}>
                  {voice ? (
                    voice.name
                  ) : (
                    <span className="text-muted-foreground">
                      {profiles.length === 0
                        ? t('settings.captures.playback.defaultVoice.noClonedVoices')
                        : t('settings.captures.playback.defaultVoice.noneSelected')}
                    </span>
                  )}
                  <ChevronDown />
                </Button>
              </DropdownMenuTrigger>
              <DropdownMenuContent align="end" className="w-64">
                <DropdownMenuLabel>{t('settings.captures.playback.defaultVoice.clonedVoices')}</DropdownMenuLabel>
                <DropdownMenuSeparator />
                {profiles.map((p) => (
                  <DropdownMenuItem key={p.id} onSelect={() => update({ default_playback_voice_id: p.id })}>
                    <div className="min-w-0 flex-1">
                      <div className="truncate">{p.name}</div>
                      {p.description && <div className="truncate text-xs text-muted-foreground">{p.description}</div>}
                    </div>
                    {p.id === s.default_playback_voice_id && <Check className="h-4 w-4" />}
                  </DropdownMenuItem>
                ))}
              </DropdownMenuContent>
            </DropdownMenu>
          }
        />
      </SettingsSection>

      <SettingsSection title={t('settings.captures.storage.title')} description={t('settings.captures.storage.description')}>
        <SettingRow
          title={t('settings.captures.storage.folder.title')}
          description={folder ?? t('settings.captures.storage.folder.description')}
          action={
            <Button
              variant="outline"
              size="sm"
              disabled={!folder || opening}
              onClick={async () => {
                if (!folder) return;
                setOpening(true);
                try {
                  await platform.filesystem.openPath(folder);
                } catch (e) {
                  console.error('Failed to open captures folder:', e);
                } finally {
                  setOpening(false);
                }
              }}
            >
              <FolderOpen />
              {t('settings.captures.storage.folder.open')}
            </Button>
          }
        />
      </SettingsSection>

      <ChordPickerDialog
        open={picker !== null}
        title={t(picker === 'toggle' ? 'settings.captures.dictation.chordPicker.toggleTitle' : 'settings.captures.dictation.chordPicker.pttTitle')}
        description={t(
          picker === 'toggle' ? 'settings.captures.dictation.chordPicker.toggleDescription' : 'settings.captures.dictation.chordPicker.pttDescription',
        )}
        initialKeys={picker === 'toggle' ? s.chord_toggle_to_talk_keys : s.chord_push_to_talk_keys}
        onCancel={() => setPicker(null)}
        onSave={(keys) => {
          update(picker === 'toggle' ? { chord_toggle_to_talk_keys: keys } : { chord_push_to_talk_keys: keys });
          setPicker(null);
        }}
      />
    </SettingsColumns>
  );
}

function CaptureSettingsAside({ readiness }: { readiness: ReturnType<typeof useCaptureReadiness> }) {
  const { t } = useTranslation();
  const items = [
    [Lock, 'local'],
    [Volume2, 'playAs'],
    [Laptop, 'crossPlatform'],
  ] as const;
  return (
    <>
      <div className="space-y-2">
        <h3 className="text-sm font-semibold">{t('settings.captures.sidebar.aboutTitle')}</h3>
        <p className="text-sm text-muted-foreground">{t('settings.captures.sidebar.aboutBody')}</p>
      </div>
      <div className="space-y-3">
        <h3 className="text-sm font-semibold">{t('settings.captures.sidebar.differencesTitle')}</h3>
        {items.map(([Icon, key]) => (
          <div key={key} className="flex gap-2 text-sm">
            <Icon className="mt-0.5 h-4 w-4 shrink-0 text-accent" />
            <p>
              <span className="font-semibold">{t(`settings.captures.sidebar.${key}.title`)}</span>{' '}
              <span className="text-muted-foreground">{t(`settings.captures.sidebar.${key}.body`)}</span>
            </p>
          </div>
        ))}
      </div>
      {typeof navigator !== 'undefined' && navigator.userAgent.includes('Windows') && (
        <div className="flex gap-2 rounded-lg border border-accent/30 bg-accent/5 p-3 text-sm">
          <Info className="mt-0.5 h-4 w-4 shrink-0 text-accent" />
          <div>
            <div className="font-semibold">{t('settings.captures.sidebar.windowsCaveat.title')}</div>
            <div className="text-muted-foreground">{t('settings.captures.sidebar.windowsCaveat.body')}</div>
          </div>
        </div>
      )}
      {!readiness.allReady && (
        <div className="space-y-2" data-toast-clear>
          <h3 className="text-sm font-semibold">{t('captures.readiness.title')}</h3>
          <CaptureReadinessPanel readiness={readiness} compact />
        </div>
      )}
    </>
  );
}
