import { AlertTriangle, ExternalLink } from 'lucide-react';
import { useState } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { Button } from '@/components/ui';
import { useAccessibilityPermission, useInputMonitoringPermission, type PermissionHook } from '../hooks/usePermission';

function Banner({ hook, family }: { hook: PermissionHook; family: 'accessibility' | 'inputMonitoring' }) {
  const { t } = useTranslation();
  const [stillMissing, setStillMissing] = useState(false);
  const base = `captures.permissions.${family}`;
  return (
    <div className="flex gap-3 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3 text-sm" role="alert">
      <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0 text-amber-600" />
      <div className="space-y-2">
        <div className="font-medium">{t(`${base}.title`)}</div>
        <p className="text-muted-foreground">
          <Trans i18nKey={`${base}.body`} components={{ path: <span className="font-medium" /> }} />
        </p>
        <div className="flex gap-2">
          <Button size="sm" onClick={hook.openSettings}>
            <ExternalLink />
            {t(`${base}.openSettings`)}
          </Button>
          <Button
            size="sm"
            variant="outline"
            disabled={hook.checking}
            onClick={async () => {
              setStillMissing(false);
              const granted = await hook.recheck();
              setStillMissing(!granted);
            }}
          >
            {hook.checking ? t(`${base}.rechecking`) : t(`${base}.recheck`)}
          </Button>
        </div>
        {stillMissing && !hook.checking && <p className="text-xs text-muted-foreground">{t(`${base}.stillMissing`)}</p>}
      </div>
    </div>
  );
}

export function AccessibilityPermissionBanner() {
  const hook = useAccessibilityPermission();
  return hook.needsPermission ? <Banner hook={hook} family="accessibility" /> : null;
}

export function InputMonitoringPermissionBanner({ enabled }: { enabled: boolean }) {
  const hook = useInputMonitoringPermission();
  return enabled && hook.needsPermission ? <Banner hook={hook} family="inputMonitoring" /> : null;
}
