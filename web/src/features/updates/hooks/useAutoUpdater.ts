import { useEffect, useRef, useState } from 'react';
import { usePlatform } from '@/platform';
import type { UpdateStatus } from '@/platform/updater';

export function useAutoUpdater(option: boolean | { checkOnMount?: boolean } = false) {
  const platform = usePlatform();
  const updater = platform.updater;
  const checkOnMount = typeof option === 'boolean' ? option : !!option.checkOnMount;
  const [status, setStatus] = useState<UpdateStatus>(() => updater.getStatus());
  const checked = useRef(false);

  useEffect(() => updater.subscribe(setStatus), [updater]);

  useEffect(() => {
    if (!checkOnMount || checked.current || !platform.metadata.isNativeShell) return;
    checked.current = true;
    updater.checkForUpdates().catch((e) => console.error('Auto update check failed:', e));
  }, [checkOnMount, platform, updater]);

  return {
    status,
    checkForUpdates: () => updater.checkForUpdates(),
    downloadAndInstall: () => updater.downloadAndInstall(),
    restartAndInstall: () => updater.restartAndInstall(),
  };
}
