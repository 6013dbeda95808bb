import { useRef } from 'react';
import { useToast } from '@/hooks/use-toast';
import { cn } from '@/lib/utils';
import { Toast, ToastClose, ToastDescription, ToastProvider, ToastTitle, ToastViewport } from './toast';
import { PLACEMENT_ATTRIBUTE, useToastPlacement } from './useToastPlacement';

const DEFAULT_DURATION = 5000;

/**
 * Shows the page's toasts: docked at the bottom right, lifted above the global player bar while it is open, moved
 * off the screen's controls when they lie there, and across the window's top where the screen has no clear place.
 */
export function Toaster({ playerOpen = false, screen = '' }: { playerOpen?: boolean; screen?: string }) {
  const { toasts } = useToast();
  const viewport = useRef<HTMLOListElement>(null);
  const { style, placement } = useToastPlacement(viewport, toasts.find((t) => t.open)?.id ?? null, screen);
  return (
    <ToastProvider duration={DEFAULT_DURATION} swipeDirection="right" swipeThreshold={50}>
      {toasts.map(({ id, title, description, action, variant, duration, ...props }) => (
        <Toast key={id} data-toast-id={id} variant={variant} duration={duration ?? DEFAULT_DURATION} {...props}>
          <div className="grid gap-1">
            {title && <ToastTitle>{title}</ToastTitle>}
            {description && <ToastDescription>{description}</ToastDescription>}
          </div>
          {action}
          <ToastClose />
        </Toast>
      ))}
      <ToastViewport
        ref={viewport}
        className={cn(playerOpen && 'sm:bottom-44')}
        style={style}
        {...{ [PLACEMENT_ATTRIBUTE]: placement }}
        data-testid="toaster"
      />
    </ToastProvider>
  );
}
