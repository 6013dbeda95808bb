import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input, Textarea } from '@/components/ui/input';

interface SaveAsDialogProps {
  open: boolean;
  initialName: string;
  initialDescription: string;
  saving: boolean;
  onCancel: () => void;
  onConfirm: (name: string, description: string) => void;
}

/** Saves a built-in preset's working chain as a custom preset of the user's own. */
export function SaveAsDialog({ open, initialName, initialDescription, saving, onCancel, onConfirm }: SaveAsDialogProps) {
  const { t } = useTranslation();
  const [name, setName] = useState(initialName);
  const [description, setDescription] = useState(initialDescription);

  useEffect(() => {
    if (!open) return;
    setName(initialName);
    setDescription(initialDescription);
  }, [open, initialName, initialDescription]);

  const confirm = () => onConfirm(name, description);

  return (
    <Dialog open={open} onOpenChange={(next) => !next && !saving && onCancel()}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>{t('effects.saveAs.title')}</DialogTitle>
          <DialogDescription>{t('effects.saveAs.description')}</DialogDescription>
        </DialogHeader>
        <div className="space-y-3">
          <div className="space-y-1">
            <label htmlFor="effects-save-as-name" className="text-sm font-medium">
              {t('effects.fields.name')}
            </label>
            <Input
              id="effects-save-as-name"
              autoFocus
              value={name}
              placeholder={t('effects.fields.namePlaceholder')}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && name.trim() !== '' && !saving) {
                  e.preventDefault();
                  confirm();
                }
              }}
            />
          </div>
          <div className="space-y-1">
            <label htmlFor="effects-save-as-description" className="text-sm font-medium">
              {t('effects.fields.description')}
            </label>
            <Textarea
              id="effects-save-as-description"
              className="min-h-[60px]"
              value={description}
              placeholder={t('effects.fields.descriptionPlaceholder')}
              onChange={(e) => setDescription(e.target.value)}
            />
          </div>
        </div>
        <DialogFooter>
          <Button variant="outline" disabled={saving} onClick={onCancel}>
            {t('common.cancel')}
          </Button>
          <Button disabled={saving || name.trim() === ''} onClick={confirm}>
            {saving ? t('effects.detail.saving') : t('common.save')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
