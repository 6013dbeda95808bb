import { useCallback, useEffect, useState } from 'react';
import { usePlatform } from '@/platform';

export interface PermissionHook {
  needsPermission: boolean;
  checking: boolean;
  recheck: () => Promise<boolean>;
  openSettings: () => void;
}

interface PermissionSpec {
  check: string;
  open: string;
  tag: string;
  missingEvent?: string;
}

const ACCESSIBILITY: PermissionSpec = {
  check: 'check_accessibility_permission',
  open: 'open_accessibility_settings',
  tag: '[accessibility]',
  missingEvent: 'system:accessibility-missing',
};

const INPUT_MONITORING: PermissionSpec = {
  check: 'check_input_monitoring_permission',
  open: 'open_input_monitoring_settings',
  tag: '[input-monitoring]',
};

function usePermission(spec: PermissionSpec): PermissionHook {
  const platform = usePlatform();
  const native = platform.metadata.isNativeShell;
  const [needsPermission, setNeedsPermission] = useState(false);
  const [checking, setChecking] = useState(false);

  const recheck = useCallback(async (): Promise<boolean> => {
    if (!native) return true;
    setChecking(true);
    try {
      const granted = (await platform.shell.invoke<boolean>(spec.check)) === true;
      setNeedsPermission(!granted);
      return granted;
    } catch (e) {
      console.warn(`${spec.tag} check failed:`, e);
      return false;
    } finally {
      setChecking(false);
    }
  }, [native, platform, spec]);

  // A permission granted in the system settings shows up when the user comes back to the window.
  useEffect(() => {
    if (!native) return;
    void recheck();
    const onFocus = () => void recheck();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [native, recheck]);

  useEffect(() => {
    if (!native || !spec.missingEvent) return;
    return platform.shell.listen(spec.missingEvent, () => setNeedsPermission(true));
  }, [native, platform, spec]);

  const openSettings = useCallback(() => {
    platform.shell.invoke(spec.open).catch((e) => console.warn(`${spec.tag} open settings failed:`, e));
  }, [platform, spec]);

  return { needsPermission, checking, recheck, openSettings };
}

export const useAccessibilityPermission = () => usePermission(ACCESSIBILITY);
export const useInputMonitoringPermission = () => usePermission(INPUT_MONITORING);
