import { useQuery } from '@tanstack/react-query';
import { Sparkles, Upload } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { toast } from '@/hooks/use-toast';
import { FloatingGenerateBox } from '@/features/generation/components/FloatingGenerateBox';
import { HistoryTable } from '@/features/history/components/HistoryTable';
import { PAGE_SIZE } from '@/features/history/historyLogic';
import { historyQuery, profilesQuery } from '@/lib/query';
import { ProfileList } from '@/features/voices/components/ProfileList';
import { usePlayerStore } from '@/stores/playerStore';
import { useUIStore } from '@/stores/uiStore';
import { PROFILE_ARCHIVE_SUFFIX, isProfileArchiveName, useImportProfile } from '@/features/main/hooks/useImportProfile';
import { ImportProfileDialog } from '@/features/main/components/ImportProfileDialog';

/**
 * The generate box, above the player bar while it is open. Only it follows the bar: the page around it (voices and
 * history) is not drawn again when the first audio opens the bar, which held that first Play up.
 */
function GenerateBox() {
  const playerOpen = usePlayerStore((s) => !!s.audioUrl);
  return <FloatingGenerateBox isPlayerOpen={playerOpen} />;
}

/** The performance mark of the first usable screen; the shell's start-up marks read it by this name. */
export const USABLE_MARK = 'quillmar-usable';

/**
 * Marks, once per page, the moment the first frame showing the voices and the first page of the history has been
 * drawn: the screen a user can act on, which the start benchmark times. It only watches the lists' queries (it
 * fetches nothing) and draws nothing, so the page around it is not drawn again when they change.
 */
function UsableMark() {
  const profiles = useQuery({ ...profilesQuery(), enabled: false });
  const history = useQuery({ ...historyQuery({ limit: PAGE_SIZE, offset: 0 }), enabled: false });
  const shown = profiles.isSuccess && history.isSuccess;
  useEffect(() => {
    if (!shown || performance.getEntriesByName(USABLE_MARK).length > 0) return;
    // A frame callback runs before that frame is drawn; a task queued from it runs once it has been.
    let drawn: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      drawn = setTimeout(() => performance.mark(USABLE_MARK), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(drawn);
    };
  }, [shown]);
  return null;
}

export function MainPage() {
  const { t } = useTranslation();
  const setProfileDialogOpen = useUIStore((s) => s.setProfileDialogOpen);
  const fileInput = useRef<HTMLInputElement>(null);
  const [importFile, setImportFile] = useState<File | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const importProfile = useImportProfile();

  const forgetFile = () => {
    setImportFile(null);
    if (fileInput.current) fileInput.current.value = '';
  };

  const onFileChosen = (file: File | undefined) => {
    if (!file) return;
    if (!isProfileArchiveName(file.name)) {
      toast({
        title: t('main.import.invalidTitle'),
        description: t('main.import.invalidDescription'),
        variant: 'destructive',
      });
      return;
    }
    setImportFile(file);
    setDialogOpen(true);
  };

  const runImport = () => {
    if (!importFile) return;
    importProfile.mutate(importFile, {
      onSuccess: () => {
        setDialogOpen(false);
        forgetFile();
        toast({ title: t('main.import.successTitle'), description: t('main.import.successDescription') });
      },
      onError: (error) => {
        toast({ title: t('main.import.failedTitle'), description: error.message, variant: 'destructive' });
      },
    });
  };

  return (
    // Side by side in a wide window, each column scrolling on its own; in a narrow one the voices and the history
    // follow each other down one scrolling page, so the rows are not squeezed between the cards and the generate box.
    <div className="grid h-full min-h-0 grid-cols-1 content-start gap-6 overflow-y-auto lg:grid-cols-2 lg:content-stretch lg:overflow-visible">
      <section className="relative flex flex-col lg:min-h-0">
        <header className="absolute inset-x-0 top-0 z-10 flex items-center justify-between gap-2 pb-2">
          <h1 className="text-2xl font-bold">Quillmar</h1>
          <div className="flex gap-2">
            <Button variant="outline" onClick={() => fileInput.current?.click()}>
              <Upload />
              {t('main.importVoice')}
            </Button>
            <Button onClick={() => setProfileDialogOpen(true)}>
              <Sparkles />
              {t('main.createVoice')}
            </Button>
          </div>
          <input
            ref={fileInput}
            type="file"
            accept={PROFILE_ARCHIVE_SUFFIX}
            className="hidden"
            data-testid="import-profile-input"
            onChange={(e) => onFileChosen(e.target.files?.[0])}
          />
        </header>
        <div
          aria-hidden
          className="pointer-events-none absolute inset-x-0 top-0 h-16 bg-gradient-to-b from-background to-transparent"
        />
        <div
          className="pb-4 pt-14 lg:min-h-0 lg:flex-1 lg:overflow-y-auto"
          data-testid="profile-list-area"
        >
          <ProfileList />
        </div>
      </section>
      <section className="flex flex-col lg:min-h-0" data-testid="history-area">
        <HistoryTable />
      </section>
      <GenerateBox />
      <UsableMark />
      <ImportProfileDialog
        open={dialogOpen}
        fileName={importFile?.name ?? null}
        importing={importProfile.isPending}
        onCancel={() => {
          setDialogOpen(false);
          forgetFile();
        }}
        onImport={runImport}
      />
    </div>
  );
}
