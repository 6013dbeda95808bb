import { useQuery, useQueryClient } from '@tanstack/react-query';
import { AlertCircle, Apple, Cpu, Loader2, MonitorCog } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { SettingRow, SettingsSection } from '@/components/settings';
import { Button } from '@/components/ui/button';
import { Progress } from '@/components/ui/progress';
import { apiClient } from '@/lib/api/client';
import type { HealthStatus } from '@/lib/api/types';
import { formatBytes } from '@/hooks/useModelDownloadToast';
import { invalidateAfter } from '@/lib/query/invalidation';
import { queryKeys } from '@/lib/query/keys';
import { cudaStatusQuery } from '@/lib/query/queries';
import { useServerHealth } from '@/lib/query/settings';
import { usePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { useCudaProgress } from '../hooks/useCudaProgress';
import { cudaView, describeAccelerator } from '../lib/gpu';
import { createRestartMachine, messageOf, type RestartState } from '../lib/restartMachine';

export function GpuSettings() {
  const health = useServerHealth();
  if (!health.data) return null;
  return <GpuSection health={health.data} />;
}

function AcceleratorCard({ health }: { health: HealthStatus }) {
  const { t } = useTranslation();
  const acc = describeAccelerator(health);
  if (!acc.hasGpu) {
    return (
      <div className="flex items-center gap-3 rounded-lg border p-4" data-testid="accelerator-card">
        <Cpu className="h-6 w-6 text-muted-foreground" />
        <div>
          <div className="text-sm font-medium">{t('settings.gpu.cpuOnly')}</div>
          <div className="text-xs text-muted-foreground">{t('settings.gpu.noAcceleration')}</div>
        </div>
      </div>
    );
  }
  const apple = acc.kind === 'MPS' || acc.kind === 'Metal';
  const details = [acc.kind, acc.variant, acc.vramMb !== null ? t('settings.gpu.vramUsed', { mb: acc.vramMb.toFixed(0) }) : null]
    .filter(Boolean)
    .join(' | ');
  return (
    <div className="flex items-center gap-3 rounded-lg border p-4" data-testid="accelerator-card">
      {apple ? <Apple className="h-6 w-6" /> : <MonitorCog className="h-6 w-6 text-accent" />}
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-medium">{acc.device}</div>
        <div className="text-xs text-muted-foreground">{details}</div>
      </div>
      <span className="flex items-center gap-1.5 rounded-full bg-accent/10 px-2.5 py-1 text-xs text-accent">
        <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-accent" />
        {t('settings.gpu.active')}
      </span>
    </div>
  );
}

function GpuSection({ health }: { health: HealthStatus }) {
  const { t } = useTranslation();
  const platform = usePlatform();
  const client = useQueryClient();
  const serverUrl = useServerStore((s) => s.serverUrl);
  const cuda = useQuery(cudaStatusQuery(serverUrl, true));
  const view = cudaView(health, cuda.data);
  const native = platform.metadata.isNativeShell;
  const [error, setError] = useState<string | null>(null);
  const [restart, setRestart] = useState<RestartState>('idle');
  const refetchCuda = () => client.invalidateQueries({ queryKey: queryKeys.cudaStatus(serverUrl) });

  const machine = useMemo(
    () =>
      createRestartMachine({
        // No folder: the shell keeps the one it stored.
        restartServer: () => platform.lifecycle.restartServer(),
        getHealth: () => apiClient.getHealth(),
        onState: setRestart,
        onReady: () => void invalidateAfter.everything(client),
        onError: setError,
        timeoutText: t('settings.gpu.errors.restartTimeout'),
      }),
    // The machine lives as long as the section; texts are taken when it starts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [platform, client],
  );
  useEffect(() => () => machine.dispose(), [machine]);

  const progress = useCudaProgress(
    view.downloading,
    serverUrl,
    (err) => {
      if (err) setError(err);
      void refetchCuda();
    },
    t('settings.gpu.errors.downloadFailed'),
  );

  const download = async () => {
    setError(null);
    try {
      await apiClient.downloadCudaBackend();
    } catch (e) {
      setError(messageOf(e) ?? t('settings.gpu.errors.downloadStart'));
    }
    void refetchCuda();
  };
  const switchToCuda = async () => {
    setError(null);
    await machine.restart(t('settings.gpu.errors.restartFailed'));
  };
  const switchToCpu = async () => {
    setError(null);
    setRestart('stopping');
    try {
      await apiClient.deleteCudaBackend();
    } catch (e) {
      setError(messageOf(e) ?? t('settings.gpu.errors.switchCpu'));
      setRestart('idle');
      void refetchCuda();
      return;
    }
    if (!(await machine.restart(t('settings.gpu.errors.switchCpu')))) void refetchCuda();
  };
  const remove = async () => {
    setError(null);
    try {
      await apiClient.deleteCudaBackend();
    } catch (e) {
      setError(messageOf(e) ?? t('settings.gpu.errors.deleteCuda'));
    }
    void refetchCuda();
  };

  const restarting = restart !== 'idle';
  return (
    <div className="max-w-[672px] space-y-6">
      <AcceleratorCard health={health} />
      {view.showSection && (
        <SettingsSection
          title={t('settings.gpu.cuda.title')}
          // The description promises a download: not where no GPU build exists.
          description={view.noBuild ? undefined : t('settings.gpu.cuda.description')}
        >
          {view.downloading && progress && (
            <SettingRow title={t('settings.gpu.cuda.downloading')}>
              <div className="space-y-1" data-testid="cuda-progress">
                <Progress value={progress.progress} className="h-2" />
                <div className="flex justify-between gap-2 text-xs text-muted-foreground">
                  <span className="truncate">
                    {progress.filename ||
                      (view.available ? t('settings.gpu.cuda.updating') : t('settings.gpu.cuda.downloadingShort'))}
                  </span>
                  <span className="tabular-nums">
                    {progress.total > 0
                      ? `${formatBytes(progress.current)} / ${formatBytes(progress.total)}`
                      : `${Number(progress.progress).toFixed(1)}%`}
                  </span>
                </div>
              </div>
            </SettingRow>
          )}
          {restarting && (
            <SettingRow
              title={t(`settings.gpu.restart.${restart}`)}
              action={<Loader2 className="h-4 w-4 animate-spin text-accent" />}
            />
          )}
          {error && (
            <SettingRow
              title={
                <span className="flex items-center gap-1.5">
                  <AlertCircle className="h-4 w-4 text-destructive" />
                  {t('common.error')}
                </span>
              }
              description={<span className="text-destructive" data-testid="gpu-error">{error}</span>}
            />
          )}
          {!restarting && !view.downloading && (
            <>
              {!view.available && !view.cudaActive && view.noBuild && (
                <SettingRow
                  title={t('screens.gpu.noBuildTitle')}
                  description={<span data-testid="gpu-no-build">{t('screens.gpu.noBuildDescription')}</span>}
                />
              )}
              {/* Not before the status is known: it may say that no build exists. */}
              {cuda.data && !view.available && !view.cudaActive && !view.noBuild && (
                <SettingRow
                  title={t('settings.gpu.download.title')}
                  description={t('settings.gpu.download.description')}
                  action={
                    <Button size="sm" onClick={() => void download()}>
                      {t('settings.gpu.download.button')}
                    </Button>
                  }
                />
              )}
              {view.available && !view.cudaActive && native && (
                <SettingRow
                  title={t('settings.gpu.switchToCuda.title')}
                  description={t('settings.gpu.switchToCuda.description')}
                  action={
                    <Button size="sm" onClick={() => void switchToCuda()}>
                      {t('settings.gpu.switchToCuda.button')}
                    </Button>
                  }
                />
              )}
              {view.cudaActive && native && (
                <SettingRow
                  title={t('settings.gpu.switchToCpu.title')}
                  description={t('settings.gpu.switchToCpu.description')}
                  action={
                    <Button size="sm" variant="outline" onClick={() => void switchToCpu()}>
                      {t('settings.gpu.switchToCpu.button')}
                    </Button>
                  }
                />
              )}
              {view.available && !view.cudaActive && (
                <SettingRow
                  title={t('settings.gpu.remove.title')}
                  description={t('settings.gpu.remove.description')}
                  action={
                    <Button size="sm" variant="ghost" className="text-muted-foreground" onClick={() => void remove()}>
                      {t('settings.gpu.remove.button')}
                    </Button>
                  }
                />
              )}
            </>
          )}
        </SettingsSection>
      )}
      <p className="text-xs text-muted-foreground">{t(view.noBuild ? 'screens.gpu.footerNoBuild' : 'settings.gpu.footer')}</p>
    </div>
  );
}
