import { useQuery } from '@tanstack/react-query';
import { Loader2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from '@/components/ui/alert-dialog';
import { Button } from '@/components/ui/button';
import { toast } from '@/hooks/use-toast';
import { modelsCacheDirQuery } from '@/lib/query/queries';
import { usePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';

export interface StorageBarProps {
  migrating: boolean;
  onMigrate: (folder: string) => void;
  onReset: () => void;
}

/** Where the models live, with open, move and back-to-default; only the shell can pick folders and restart. */
export function StorageBar({ migrating, onMigrate, onReset }: StorageBarProps) {
  const { t } = useTranslation();
  const platform = usePlatform();
  const native = platform.metadata.isNativeShell;
  const cacheDir = useQuery({ ...modelsCacheDirQuery(), enabled: native });
  const customModelsDir = useServerStore((s) => s.customModelsDir);
  const [chosen, setChosen] = useState<string | null>(null);
  if (!native || !cacheDir.data) return null;
  const path = cacheDir.data.path;

  const open = async () => {
    try {
      await platform.filesystem.openPath(path);
    } catch (e) {
      toast({ title: t('models.toast.openFolderFailed'), description: e instanceof Error ? e.message : undefined, variant: 'destructive' });
    }
  };
  const change = async () => {
    try {
      const folder = await platform.filesystem.pickDirectory(t('models.storage.pickerTitle'));
      if (folder) setChosen(folder);
    } catch (e) {
      toast({ title: t('models.toast.pickerFailed'), description: e instanceof Error ? e.message : undefined, variant: 'destructive' });
    }
  };

  return (
    <div className="flex items-center gap-3 rounded-lg border px-3 py-2 text-sm" data-testid="storage-bar">
      <span className="shrink-0 text-muted-foreground">{t('models.storage.location')}</span>
      <span className="min-w-0 flex-1 truncate font-mono text-xs" title={path} data-testid="models-folder">
        {path}
      </span>
      <Button variant="ghost" size="sm" onClick={() => void open()}>
        {t('models.storage.open')}
      </Button>
      <Button variant="ghost" size="sm" disabled={migrating} onClick={() => void change()}>
        {migrating ? (
          <>
            <Loader2 className="animate-spin" />
            {t('models.storage.migrating')}
          </>
        ) : (
          t('models.storage.change')
        )}
      </Button>
      {customModelsDir && (
        <Button variant="ghost" size="sm" disabled={migrating} onClick={onReset}>
          {t('models.storage.reset')}
        </Button>
      )}
      <AlertDialog open={chosen !== null} onOpenChange={(o) => !o && setChosen(null)}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>{t('models.migrateDialog.title')}</AlertDialogTitle>
            <AlertDialogDescription>{t('models.migrateDialog.description')}</AlertDialogDescription>
          </AlertDialogHeader>
          <p className="break-all rounded bg-muted px-2 py-1 font-mono text-xs">{chosen}</p>
          <AlertDialogFooter>
            <AlertDialogCancel>{t('common.cancel')}</AlertDialogCancel>
            <AlertDialogAction
              onClick={() => {
                const folder = chosen;
                setChosen(null);
                if (folder) onMigrate(folder);
              }}
            >
              {t('models.migrateDialog.action')}
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}
