import { Loader2 } from 'lucide-react';
import { Trans, useTranslation } from 'react-i18next';
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from '@/components/ui/alert-dialog';
import { Button } from '@/components/ui/button';
import { formatModelSize } from '../lib/format';

export interface DeleteTarget {
  name: string;
  displayName: string;
  sizeMb?: number;
}

export function DeleteModelDialog({
  target,
  deleting,
  onCancel,
  onConfirm,
}: {
  target: DeleteTarget | null;
  deleting: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const { t } = useTranslation();
  const size = formatModelSize(target?.sizeMb);
  return (
    <AlertDialog open={target !== null} onOpenChange={(open) => !open && onCancel()}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>{t('models.deleteDialog.title')}</AlertDialogTitle>
          <AlertDialogDescription>
            <Trans i18nKey="models.deleteDialog.body" values={{ name: target?.displayName ?? '' }} components={{ strong: <strong /> }} />
            {size && <> {t('models.deleteDialog.sizeNote', { size })}</>}
          </AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel disabled={deleting}>{t('common.cancel')}</AlertDialogCancel>
          <Button variant="destructive" disabled={deleting} onClick={onConfirm}>
            {deleting ? (
              <>
                <Loader2 className="animate-spin" />
                {t('models.deleteDialog.deleting')}
              </>
            ) : (
              t('common.delete')
            )}
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
