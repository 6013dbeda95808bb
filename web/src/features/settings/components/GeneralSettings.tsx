import { BookOpen, MessagesSquare } from 'lucide-react';
import type { ReactNode } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { SettingRow, SettingsSection } from '@/components/settings';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { Toggle } from '@/components/ui/toggle';
import { toast } from '@/hooks/use-toast';
import { UI_LANGUAGES, isUILanguage } from '@/lib/i18n/languages';
import type { Theme } from '@/lib/theme';
import { cn } from '@/lib/utils';
import { usePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { useUIStore } from '@/stores/uiStore';
import { COMMUNITY_URL, DOCS_URL, hostOf } from '../lib/links';
import { ConnectionBadge } from './ConnectionBadge';
import { ExternalLink } from './ExternalLink';
import { SERVER_URL_FIELD_ID, ServerUrlForm } from './ServerUrlForm';

export function GeneralSettings({ footer }: { footer?: ReactNode }) {
  const { t } = useTranslation();
  const { metadata } = usePlatform();
  return (
    <div className="max-w-[672px] space-y-10">
      <div className="grid grid-cols-2 gap-3">
        <LinkCard href={DOCS_URL} icon={<BookOpen />} title={t('settings.general.docs.title')} subtitle={hostOf(DOCS_URL)} />
        <LinkCard
          href={COMMUNITY_URL}
          icon={<MessagesSquare />}
          title={t('settings.general.community.title')}
          subtitle={t('settings.general.community.subtitle')}
        />
      </div>
      <SettingsSection>
        <SettingRow
          title={t('settings.general.serverUrl.title')}
          description={t('settings.general.serverUrl.description')}
          htmlFor={SERVER_URL_FIELD_ID}
          action={<ConnectionBadge />}
        >
          <ServerUrlForm />
        </SettingRow>
        <KeepRunningRow />
        {metadata.isNativeShell && <NetworkAccessRow />}
        <LanguageRow />
        <ThemeRow />
      </SettingsSection>
      <ApiAccessPanel />
      {footer}
    </div>
  );
}

function LinkCard({ href, icon, title, subtitle }: { href: string; icon: ReactNode; title: string; subtitle: string }) {
  return (
    <ExternalLink
      href={href}
      className="flex items-center gap-3 rounded-lg border p-4 transition-colors hover:border-accent hover:bg-muted/50 [&_svg]:h-5 [&_svg]:w-5 [&_svg]:shrink-0 [&_svg]:text-accent"
    >
      {icon}
      <span className="min-w-0">
        <span className="block truncate text-sm font-medium">{title}</span>
        <span className="block truncate text-xs text-muted-foreground">{subtitle}</span>
      </span>
    </ExternalLink>
  );
}

function KeepRunningRow() {
  const { t } = useTranslation();
  const platform = usePlatform();
  const keep = useServerStore((s) => s.keepServerRunningOnClose);
  const setKeep = useServerStore((s) => s.setKeepServerRunningOnClose);
  const change = async (value: boolean) => {
    setKeep(value);
    try {
      await platform.lifecycle.setKeepServerRunning(value);
      toast({
        title: t('settings.general.keepServerRunning.updatedTitle'),
        description: value
          ? t('settings.general.keepServerRunning.runningDescription')
          : t('settings.general.keepServerRunning.stoppedDescription'),
      });
    } catch (e) {
      console.error('[settings] keep-running could not be passed to the shell:', e);
      setKeep(!value);
      toast({
        title: t('settings.general.keepServerRunning.failedTitle'),
        description: t('settings.general.keepServerRunning.failedDescription'),
        variant: 'destructive',
      });
    }
  };
  return (
    <SettingRow
      title={t('settings.general.keepServerRunning.title')}
      description={t('settings.general.keepServerRunning.description')}
      htmlFor="settings-keep-running"
      action={<Toggle id="settings-keep-running" checked={keep} onCheckedChange={(v) => void change(v)} />}
    />
  );
}

function NetworkAccessRow() {
  const { t } = useTranslation();
  const mode = useServerStore((s) => s.mode);
  const setMode = useServerStore((s) => s.setMode);
  const change = (on: boolean) => {
    // Applied by the next start of the backend; nothing is sent now.
    setMode(on ? 'remote' : 'local');
    toast({
      title: t('settings.general.networkAccess.updatedTitle'),
      description: on ? t('settings.general.networkAccess.enabled') : t('settings.general.networkAccess.disabled'),
    });
  };
  return (
    <SettingRow
      title={t('settings.general.networkAccess.title')}
      description={t('settings.general.networkAccess.description')}
      htmlFor="settings-network-access"
      action={<Toggle id="settings-network-access" checked={mode === 'remote'} onCheckedChange={change} />}
    />
  );
}

function LanguageRow() {
  const { t, i18n } = useTranslation();
  const current = isUILanguage(i18n.language) ? i18n.language : 'en';
  return (
    <SettingRow
      title={t('settings.language.label')}
      description={t('settings.language.description')}
      htmlFor="settings-language"
      action={
        <Select value={current} onValueChange={(code) => void i18n.changeLanguage(code)}>
          <SelectTrigger id="settings-language" className="w-[180px]">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            {UI_LANGUAGES.map((l) => (
              <SelectItem key={l.code} value={l.code}>
                {l.label}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      }
    />
  );
}

const THEMES: Theme[] = ['system', 'light', 'dark'];

function ThemeRow() {
  const { t } = useTranslation();
  const theme = useUIStore((s) => s.theme);
  const setTheme = useUIStore((s) => s.setTheme);
  return (
    <SettingRow
      title={t('settings.theme.label')}
      description={t('settings.theme.description')}
      htmlFor="settings-theme"
      action={
        <Select value={theme} onValueChange={(v) => setTheme(v as Theme)}>
          <SelectTrigger id="settings-theme" className="w-[180px]">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            {THEMES.map((v) => (
              <SelectItem key={v} value={v}>
                {t(`settings.theme.options.${v}`)}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      }
    />
  );
}

const ENDPOINTS = [
  { method: 'POST', path: '/generate', key: 'generate' },
  { method: 'GET', path: '/health', key: 'health' },
  { method: 'GET', path: '/profiles', key: 'profiles' },
  { method: 'GET', path: '/history', key: 'history' },
] as const;

function ApiAccessPanel() {
  const { t } = useTranslation();
  const serverUrl = useServerStore((s) => s.serverUrl);
  return (
    <section className="space-y-3 rounded-lg border p-5" aria-labelledby="settings-api-title">
      <h2 id="settings-api-title" className="text-base font-semibold">
        {t('settings.general.api.title')}
      </h2>
      <p className="text-sm text-muted-foreground">
        <Trans
          i18nKey="settings.general.api.description"
          values={{ url: serverUrl }}
          components={{ code: <code className="rounded bg-muted px-1 py-0.5 font-mono text-xs text-foreground" /> }}
        />
      </p>
      <ul className="space-y-1.5">
        {ENDPOINTS.map((e) => (
          <li key={e.path} className="flex items-center gap-3 text-sm">
            <span
              className={cn(
                'w-12 rounded px-1.5 py-0.5 text-center font-mono text-[10px] font-semibold',
                e.method === 'POST' ? 'bg-accent/15 text-accent' : 'bg-muted text-muted-foreground',
              )}
            >
              {e.method}
            </span>
            <span className="w-24 font-mono text-xs">{e.path}</span>
            <span className="text-muted-foreground">{t(`settings.general.api.endpoints.${e.key}`)}</span>
          </li>
        ))}
      </ul>
      <ExternalLink href={`${serverUrl}/docs`} className="inline-block text-sm text-accent hover:underline">
        {t('settings.general.api.viewReference')}
      </ExternalLink>
    </section>
  );
}
