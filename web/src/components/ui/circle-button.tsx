import type { LucideIcon } from 'lucide-react';
import { forwardRef, type ButtonHTMLAttributes } from 'react';
import { cn } from '@/lib/utils';

export interface CircleButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  icon: LucideIcon;
}

export const CircleButton = forwardRef<HTMLButtonElement, CircleButtonProps>(
  ({ icon: Icon, className, type = 'button', ...props }, ref) => (
    <button
      ref={ref}
      type={type}
      className={cn(
        'inline-flex h-7 w-7 items-center justify-center rounded-full transition-colors hover:bg-muted disabled:pointer-events-none disabled:opacity-50',
        className,
      )}
      {...props}
    >
      <Icon className="h-3.5 w-3.5 text-muted-foreground/60" />
    </button>
  ),
);
CircleButton.displayName = 'CircleButton';
