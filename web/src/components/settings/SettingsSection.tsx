import type { ReactNode } from 'react';
import { cn } from '@/lib/utils';

export interface SettingsSectionProps {
  title?: ReactNode;
  description?: ReactNode;
  children: ReactNode;
  className?: string;
}

/** A group of setting rows under an optional heading, the rows divided by hairlines. */
export function SettingsSection({ title, description, children, className }: SettingsSectionProps) {
  return (
    <section className={cn('space-y-1', className)}>
      {(title || description) && (
        <header className="pb-1">
          {title && <h2 className="text-base font-semibold">{title}</h2>}
          {description && <p className="mt-0.5 text-sm text-muted-foreground">{description}</p>}
        </header>
      )}
      <div className="divide-y divide-border border-y border-border">{children}</div>
    </section>
  );
}

/** The main column of a settings page, with the optional side column that shows only on wide windows. */
export function SettingsColumns({ children, aside }: { children: ReactNode; aside?: ReactNode }) {
  return (
    <div className="flex items-start gap-10">
      <div className="min-w-0 max-w-[672px] flex-1 space-y-10">{children}</div>
      {aside && (
        <aside className="sticky top-0 hidden w-[280px] shrink-0 space-y-6 lg:block" data-testid="settings-aside">
          {aside}
        </aside>
      )}
    </div>
  );
}
