import { GeneralSettings } from '@/features/settings/components/GeneralSettings';
import { AppUpdatesSection } from '@/features/updates/components/AppUpdatesSection';
import { usePlatform } from '@/platform';

/** The General tab: the settings, then App Updates at its end inside the native shell. */
export function GeneralTab() {
  const { metadata } = usePlatform();
  return <GeneralSettings footer={metadata.isNativeShell ? <AppUpdatesSection /> : undefined} />;
}
