import { useTranslation } from 'react-i18next';
import { NavLink, Outlet } from 'react-router';
import { cn } from '@/lib/utils';
import { usePlatform } from '@/platform';
import { usePlayerStore } from '@/stores/playerStore';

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

/** Tab bar of the settings screen above the chosen tab, which scrolls on its own under the bar. */
export function SettingsLayout() {
  const { t } = useTranslation();
  const { metadata } = usePlatform();
  // The player bar floats over the bottom of the page; the extra room keeps the last rows reachable.
  const playerOpen = usePlayerStore((s) => !!s.audioUrl);
  return (
    <div className="flex h-full flex-col">
      <h1 className="sr-only">{t('nav.settings')}</h1>
      <nav className="flex shrink-0 flex-wrap gap-x-5 border-b pt-4" aria-label={t('nav.settings')}>
        {SETTINGS_TABS.filter((tab) => metadata.isNativeShell || !tab.nativeOnly).map((tab) => (
          <NavLink
            key={tab.path}
            to={tab.path}
            end={tab.end}
            className={({ isActive }) =>
              cn(
                '-mb-px border-b-2 pb-2 text-sm font-medium transition-colors',
                isActive
                  ? 'border-accent text-foreground'
                  : 'border-transparent text-muted-foreground hover:text-foreground',
              )
            }
          >
            {t(tab.key)}
          </NavLink>
        ))}
      </nav>
      <div
        className={cn('min-h-0 flex-1 overflow-y-auto pt-6', playerOpen ? 'pb-[152px]' : 'pb-6')}
        data-testid="settings-scroll"
      >
        <Outlet />
      </div>
    </div>
  );
}
