import { AlertCircle, Download, RefreshCw } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { SettingRow, SettingsSection } from '@/components/settings';
import { Button } from '@/components/ui/button';
import { Progress } from '@/components/ui/progress';
import { cn } from '@/lib/utils';
import { usePlatform } from '@/platform';
import { useAutoUpdater } from '../hooks/useAutoUpdater';
import { updateErrorText } from '../lib/updateError';

const mb = (bytes: number) => (bytes / 1024 / 1024).toFixed(1);

/** Check, download and install of app updates; the General tab shows it inside the native shell only. */
export function AppUpdatesSection() {
  const { t } = useTranslation();
  const { metadata } = usePlatform();
  const { status, checkForUpdates, downloadAndInstall, restartAndInstall } = useAutoUpdater();
  const [version, setVersion] = useState('');
  useEffect(() => {
    let live = true;
    metadata
      .getVersion()
      .then((v) => live && setVersion(v))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [metadata]);

  // One state at a time: after a failed check nobody knows whether the app is up to date, so the error row below
  // speaks alone.
  const checkText = status.available
    ? t('settings.general.updates.check.available', { version: status.version })
    : status.checking
      ? t('settings.general.updates.check.checking')
      : status.error
        ? undefined
        : t('settings.general.updates.check.upToDate');
  const showBytes = status.totalBytes !== undefined && status.totalBytes > 0 && status.downloadedBytes !== undefined;

  return (
    <SettingsSection title={t('settings.general.updates.title')} description={`v${version}`}>
      <SettingRow
        title={t('settings.general.updates.check.title')}
        description={checkText}
        action={
          <Button
            variant="outline"
            size="sm"
            onClick={() => void checkForUpdates()}
            disabled={status.checking || status.downloading || status.readyToInstall}
          >
            <RefreshCw className={cn('mr-2 h-4 w-4', status.checking && 'animate-spin')} />
            {t('settings.general.updates.check.button')}
          </Button>
        }
      />
      {status.error && (
        <SettingRow title={t('settings.general.updates.error')}>
          <p className="flex items-start gap-2 text-sm text-destructive" role="alert">
            <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" />
            <span className="break-words">{updateErrorText(status.error, t)}</span>
          </p>
        </SettingRow>
      )}
      {status.available && !status.downloading && !status.readyToInstall && (
        <SettingRow
          title={t('settings.general.updates.download.title', { version: status.version })}
          description={t('settings.general.updates.download.description')}
          action={
            <Button size="sm" onClick={() => void downloadAndInstall()}>
              <Download className="mr-2 h-4 w-4" />
              {t('settings.general.updates.download.button')}
            </Button>
          }
        />
      )}
      {status.downloading && (
        <SettingRow title={t('settings.general.updates.downloading')}>
          <Progress value={status.downloadProgress ?? 0} aria-label={t('settings.general.updates.downloading')} />
          <div className="mt-1 flex justify-between text-xs text-muted-foreground">
            <span>{showBytes ? `${mb(status.downloadedBytes ?? 0)} MB / ${mb(status.totalBytes ?? 0)} MB` : ''}</span>
            <span>{status.downloadProgress !== undefined ? `${status.downloadProgress}%` : ''}</span>
          </div>
        </SettingRow>
      )}
      {status.readyToInstall && (
        <SettingRow
          title={t('settings.general.updates.ready.title')}
          description={t('settings.general.updates.ready.description', { version: status.version })}
          action={
            <Button size="sm" onClick={() => void restartAndInstall()} disabled={status.installing}>
              <RefreshCw className="mr-2 h-4 w-4" />
              {t('settings.general.updates.ready.button')}
            </Button>
          }
        />
      )}
    </SettingsSection>
  );
}
