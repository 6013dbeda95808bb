import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Link, useLocation } from 'react-router';
import logo from '@/assets/quillmar-logo.png';
import { SIDEBAR_VERSION } from '@/lib/version';
import { cn } from '@/lib/utils';
import { usePlatform } from '@/platform';
import { NAV_ITEMS, activeRingOpacity, isNavItemActive } from '../navItems';

// The tooltip is drawn by CSS from the label: the sidebar is part of the first paint, and a positioning
// library for seven fixed labels would weigh more than the rest of the sidebar.
const NAV_TOOLTIP =
  'after:pointer-events-none after:invisible after:absolute after:left-full after:top-1/2 after:z-50 after:ml-3 ' +
  'after:-translate-y-1/2 after:whitespace-nowrap after:rounded-md after:border after:bg-popover after:px-3 after:py-1.5 ' +
  'after:text-sm after:text-popover-foreground after:opacity-0 after:shadow-md after:transition-opacity after:content-[attr(data-tooltip)] ' +
  'hover:after:visible hover:after:opacity-100 hover:after:delay-300 focus-visible:after:visible focus-visible:after:opacity-100';

/**
 * The sidebar keeps every entry whole and clickable at the smallest window, also above the open player bar
 * (`bottomRoom`, the height the bar covers): the logo and the gaps give way before the entries do.
 */
export function Sidebar({ bottomRoom = 0 }: { bottomRoom?: number }) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const { updater } = usePlatform();
  const [updateAvailable, setUpdateAvailable] = useState(false);
  useEffect(() => updater.subscribe((s) => setUpdateAvailable(s.available)), [updater]);
  const isMac = navigator.platform.toLowerCase().includes('mac');

  return (
    <aside
      className="fixed bottom-0 left-0 top-0 z-40 flex w-20 flex-col items-center border-r bg-sidebar transition-[padding] duration-300"
      style={{ paddingBottom: `calc(1.5rem + ${bottomRoom}px)` }}
    >
      {/* The top spacer never gets thinner than what keeps the entries below the window's drag strip. */}
      <div aria-hidden className={cn('shrink', isMac ? 'min-h-6 basis-14' : 'min-h-2 basis-6')} />
      <img
        src={logo}
        alt="Quillmar"
        className="h-12 min-h-8 w-12 shrink object-contain"
        style={{
          filter:
            'drop-shadow(0 0 6px hsl(var(--accent) / 0.5)) drop-shadow(0 0 14px hsl(var(--accent) / 0.35)) drop-shadow(0 0 28px hsl(var(--accent) / 0.2))',
        }}
      />
      <div aria-hidden className="min-h-2 shrink basis-6" />
      {/* Seven entries 3rem high and 0.75rem apart; on a short window the spaces between them shrink. */}
      <nav className="flex min-h-[21rem] shrink basis-[25.5rem] flex-col items-center justify-between">
        {NAV_ITEMS.map((item, index) => {
          const active = isNavItemActive(item.path, pathname);
          const label = t(item.labelKey);
          const Icon = item.icon;
          return (
            <Link
              key={item.id}
              to={item.path}
              aria-label={label}
              aria-current={active ? 'page' : undefined}
              data-nav-id={item.id}
              data-tooltip={label}
              className={cn(
                'relative flex h-12 w-12 shrink-0 items-center justify-center rounded-full transition-colors',
                NAV_TOOLTIP,
                active
                  ? 'border border-white/[0.08] bg-white/[0.07] text-foreground shadow-lg backdrop-blur'
                  : 'text-muted-foreground hover:bg-muted',
              )}
            >
              {active && (
                <span
                  aria-hidden
                  className="pointer-events-none absolute inset-0 rounded-full border border-accent"
                  style={{
                    opacity: activeRingOpacity(index),
                    maskImage: 'linear-gradient(to bottom, black 0%, transparent 60%)',
                  }}
                />
              )}
              <Icon className="h-5 w-5" />
            </Link>
          );
        })}
      </nav>
      <div aria-hidden className="min-h-2 grow basis-6" />
      <div className="flex shrink-0 flex-col items-center gap-2">
        <span className="text-[10px] text-muted-foreground/50">v{SIDEBAR_VERSION}</span>
        {updateAvailable && (
          <Link
            to="/settings"
            className="rounded-full bg-accent px-2 py-0.5 text-[10px] font-semibold text-accent-foreground"
          >
            {t('nav.updateBadge')}
          </Link>
        )}
      </div>
    </aside>
  );
}
