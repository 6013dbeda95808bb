import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from '@/components/ui/dialog';

export function ImportProfileDialog({
  open,
  fileName,
  importing,
  onCancel,
  onImport,
}: {
  open: boolean;
  fileName: string | null;
  importing: boolean;
  onCancel: () => void;
  onImport: () => void;
}) {
  const { t } = useTranslation();
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onCancel()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{t('main.import.dialogTitle')}</DialogTitle>
          <DialogDescription>{t('main.import.dialogDescription', { name: fileName ?? '' })}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={onCancel}>
            {t('common.cancel')}
          </Button>
          <Button onClick={onImport} disabled={importing || !fileName}>
            {importing ? t('main.import.importing') : t('main.import.action')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
