import { Loader2 } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from './alert-dialog';
import { Button } from './button';

export interface ConfirmDeleteDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description: ReactNode;
  /** Runs the deletion; the caller decides whether the dialog closes at once or after it. */
  onConfirm: () => void;
  /** While true the destructive button shows a spinner and `pendingLabel`, and neither button can be pressed. */
  pending?: boolean;
  pendingLabel: ReactNode;
  /** The destructive button's text; "Delete" unless the action is something else ("Clear all"). */
  confirmLabel?: ReactNode;
  /** Keeps the destructive button off, e.g. while what the dialog must say is still being looked up. */
  confirmDisabled?: boolean;
  /** More to say below the description (what else goes with it). */
  children?: ReactNode;
}

/** Asks before something is deleted for good: Cancel, or the destructive button. */
export function ConfirmDeleteDialog({
  open,
  onOpenChange,
  title,
  description,
  onConfirm,
  pending = false,
  pendingLabel,
  confirmLabel,
  confirmDisabled = false,
  children,
}: ConfirmDeleteDialogProps) {
  const { t } = useTranslation();
  return (
    <AlertDialog open={open} onOpenChange={onOpenChange}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>{title}</AlertDialogTitle>
          <AlertDialogDescription>{description}</AlertDialogDescription>
        </AlertDialogHeader>
        {children}
        <AlertDialogFooter>
          <AlertDialogCancel disabled={pending}>{t('common.cancel')}</AlertDialogCancel>
          <Button variant="destructive" disabled={pending || confirmDisabled} onClick={onConfirm}>
            {pending ? (
              <>
                <Loader2 className="animate-spin" aria-hidden />
                {pendingLabel}
              </>
            ) : (
              (confirmLabel ?? t('common.delete'))
            )}
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
