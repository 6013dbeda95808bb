import { useId, useMemo, type ReactNode } from 'react';
import { ControlLabelContext } from '@/components/ui/control-label';
import { cn } from '@/lib/utils';

export interface SettingRowProps {
  title: ReactNode;
  description?: ReactNode;
  /** The control on the right; give it the same id as `htmlFor` so the title labels it. */
  action?: ReactNode;
  htmlFor?: string;
  /** Content below the title line (a form, a preview, a list). */
  children?: ReactNode;
  className?: string;
}

/** One line of a settings section: title and description on the left, the control on the right. */
export function SettingRow({ title, description, action, htmlFor, children, className }: SettingRowProps) {
  const id = useId();
  const hasDescription = description !== undefined && description !== null;
  // The control on the right is named by the title and described by the description.
  const label = useMemo(
    () => ({ labelId: `${id}-title`, descriptionId: hasDescription ? `${id}-description` : undefined }),
    [id, hasDescription],
  );
  return (
    <div className={cn('py-4', className)}>
      <div className="flex items-start justify-between gap-6">
        <div className="min-w-0 flex-1">
          <label id={label.labelId} htmlFor={htmlFor} className="block text-sm font-medium leading-6">
            {title}
          </label>
          {hasDescription && (
            <div id={label.descriptionId} className="mt-0.5 break-words text-xs text-muted-foreground">
              {description}
            </div>
          )}
        </div>
        {action !== undefined && action !== null && (
          <div className="flex shrink-0 items-center">
            <ControlLabelContext.Provider value={label}>{action}</ControlLabelContext.Provider>
          </div>
        )}
      </div>
      {children !== undefined && children !== null && <div className="mt-3">{children}</div>}
    </div>
  );
}
