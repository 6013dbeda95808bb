import { useTranslation } from 'react-i18next';
import { NavLink, Outlet } from 'react-router';
import { cn } from '@/lib/utils';
import { usePlatform } from '@/platform';

export const SETTINGS_TABS = [
  { path: '/settings', key: 'settings.tabs.general', end: true, nativeOnly: false },
  { path: '/settings/generation', key: 'settings.tabs.generation', end: false, nativeOnly: false },
  { path: '/settings/captures', key: 'settings.tabs.captures', end: false, nativeOnly: false },
  { path: '/settings/mcp', key: 'settings.tabs.mcp', end: false, nativeOnly: false },
  { path: '/settings/gpu', key: 'settings.tabs.gpu', end: false, nativeOnly: true },
  { path: '/settings/logs', key: 'settings.tabs.logs', end: false, nativeOnly: true },
  { path: '/settings/changelog', key: 'settings.tabs.changelog', end: false, nativeOnly: false },
  { path: '/settings/about', key: 'settings.tabs.about', end: false, nativeOnly: false },
] as const;

export function SettingsLayout() {
  const { t } = useTranslation();
  const { metadata } = usePlatform();
  return (
    <div className="flex h-full flex-col">
      <nav className="flex flex-wrap gap-1 border-b pb-2" aria-label={t('nav.settings')}>
        {SETTINGS_TABS.filter((tab) => metadata.isNativeShell || !tab.nativeOnly).map((tab) => (
          <NavLink
            key={tab.path}
            to={tab.path}
            end={tab.end}
            className={({ isActive }) =>
              cn(
                'rounded-full px-3 py-1.5 text-sm font-medium transition-colors',
                isActive ? 'bg-muted text-foreground' : 'text-muted-foreground hover:text-foreground',
              )
            }
          >
            {t(tab.key)}
          </NavLink>
        ))}
      </nav>
      <div className="min-h-0 flex-1">
        <Outlet />
      </div>
    </div>
  );
}
