import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Link, useLocation } from 'react-router';
import logo from '@/assets/quillmar-logo.png';
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from '@/components/ui/tooltip';
import { SIDEBAR_VERSION } from '@/lib/version';
import { cn } from '@/lib/utils';
import { usePlatform } from '@/platform';
import { NAV_ITEMS, activeRingOpacity, isNavItemActive } from '../navItems';

export function Sidebar({ playerOpen = false }: { playerOpen?: boolean }) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const { updater } = usePlatform();
  const [updateAvailable, setUpdateAvailable] = useState(false);
  useEffect(() => updater.subscribe((s) => setUpdateAvailable(s.available)), [updater]);
  const isMac = navigator.platform.toLowerCase().includes('mac');

  return (
    <TooltipProvider delayDuration={300}>
      <aside
        className={cn(
          'fixed bottom-0 left-0 top-0 z-40 flex w-20 flex-col items-center gap-6 border-r bg-sidebar pb-6',
          isMac ? 'pt-14' : 'pt-6',
        )}
      >
        <img
          src={logo}
          alt="Quillmar"
          className="h-12 w-12"
          style={{
            filter:
              'drop-shadow(0 0 6px hsl(var(--accent) / 0.5)) drop-shadow(0 0 14px hsl(var(--accent) / 0.35)) drop-shadow(0 0 28px hsl(var(--accent) / 0.2))',
          }}
        />
        <nav className="flex flex-col items-center gap-3">
          {NAV_ITEMS.map((item, index) => {
            const active = isNavItemActive(item.path, pathname);
            const label = t(item.labelKey);
            const Icon = item.icon;
            return (
              <Tooltip key={item.id}>
                <TooltipTrigger asChild>
                  <Link
                    to={item.path}
                    aria-label={label}
                    aria-current={active ? 'page' : undefined}
                    data-nav-id={item.id}
                    className={cn(
                      'relative flex h-12 w-12 items-center justify-center rounded-full transition-colors',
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
                </TooltipTrigger>
                <TooltipContent side="right">{label}</TooltipContent>
              </Tooltip>
            );
          })}
        </nav>
        <div
          className={cn('mt-auto flex flex-col items-center gap-2 transition-[padding] duration-300', playerOpen && 'pb-28')}
        >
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
    </TooltipProvider>
  );
}
