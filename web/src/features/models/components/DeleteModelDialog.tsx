import { Trans, useTranslation } from 'react-i18next';
import { ConfirmDeleteDialog } from '@/components/ui/confirm-delete-dialog';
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
    <ConfirmDeleteDialog
      open={target !== null}
      onOpenChange={(open) => !open && onCancel()}
      title={t('models.deleteDialog.title')}
      description={
        <>
          <Trans i18nKey="models.deleteDialog.body" values={{ name: target?.displayName ?? '' }} components={{ strong: <strong /> }} />
          {size && <> {t('models.deleteDialog.sizeNote', { size })}</>}
        </>
      }
      onConfirm={onConfirm}
      pending={deleting}
      pendingLabel={t('models.deleteDialog.deleting')}
    />
  );
}
