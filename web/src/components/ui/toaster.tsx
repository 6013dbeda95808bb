import { useToast } from '@/hooks/use-toast';
import { cn } from '@/lib/utils';
import { Toast, ToastClose, ToastDescription, ToastProvider, ToastTitle, ToastViewport } from './toast';

const DEFAULT_DURATION = 5000;

/** Shows the page's toasts; lifted above the global player bar while it is open. */
export function Toaster({ playerOpen = false }: { playerOpen?: boolean }) {
  const { toasts } = useToast();
  return (
    <ToastProvider duration={DEFAULT_DURATION} swipeDirection="right" swipeThreshold={50}>
      {toasts.map(({ id, title, description, action, variant, duration, ...props }) => (
        <Toast key={id} variant={variant} duration={duration ?? DEFAULT_DURATION} {...props}>
          <div className="grid gap-1">
            {title && <ToastTitle>{title}</ToastTitle>}
            {description && <ToastDescription>{description}</ToastDescription>}
          </div>
          {action}
          <ToastClose />
        </Toast>
      ))}
      <ToastViewport className={cn(playerOpen && 'sm:bottom-44')} />
    </ToastProvider>
  );
}
