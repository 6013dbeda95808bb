import { useQuery, useQueryClient, type UseQueryResult } from '@tanstack/react-query';
import { Loader2, Upload } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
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
import { ConfirmDeleteDialog } from '@/components/ui/confirm-delete-dialog';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { Generation, Story } from '@/lib/api/types';
import { historyQuery, invalidateAfter, storiesUsingQuery } from '@/lib/query';
import { usePlatform } from '@/platform';
import { useGenerationStore } from '@/stores/generationStore';
import { nextClip, usePlayerStore } from '@/stores/playerStore';
import { PAGE_SIZE, countWord, exportSlug, mergePage } from '../historyLogic';
import { ApplyEffectsDialog } from './ApplyEffectsDialog';
import { HistoryRow, type RowActions } from './HistoryRow';

const messageOf = (e: unknown, fallback: string) => (e instanceof Error && e.message) || fallback;
const title50 = (g: Generation) => g.text.slice(0, 50);

function StoriesLosingClips({ query }: { query: UseQueryResult<Story[]> }) {
  const { t } = useTranslation();
  if (query.isPending) return <p className="text-sm text-muted-foreground">{t('history.deleteDialog.checkingStories')}</p>;
  if (query.isError) return <p className="text-sm text-destructive">{t('history.deleteDialog.storiesUnknown')}</p>;
  if (query.data.length === 0) return null;
  return (
    <div className="text-sm" data-testid="delete-stories">
      <p>{t('history.deleteDialog.usedBy', { count: query.data.length })}</p>
      <ul className="mt-1 list-disc pl-5">
        {query.data.map((story) => (
          <li key={story.id} className="break-words font-medium">
            {story.name}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function HistoryTable() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const platform = usePlatform();
  const [page, setPage] = useState(0);
  // Bumped on every return to the top, so that a cached first page is laid out again.
  const [epoch, setEpoch] = useState(0);
  const [rows, setRows] = useState<Generation[]>([]);
  const [total, setTotal] = useState(0);
  const [scrolled, setScrolled] = useState(false);
  const [openVersions, setOpenVersions] = useState<string | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<Generation | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [clearOpen, setClearOpen] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [cancelling, setCancelling] = useState<string | null>(null);
  const [exporting, setExporting] = useState<{ audio: boolean; pkg: boolean }>({ audio: false, pkg: false });
  const [effectsTarget, setEffectsTarget] = useState<Generation | null>(null);
  const [importFile, setImportFile] = useState<File | null>(null);
  const [importing, setImporting] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const sentinel = useRef<HTMLDivElement>(null);

  const audioId = usePlayerStore((s) => s.audioId);
  const isPlaying = usePlayerStore((s) => s.isPlaying);
  const pendingCount = useGenerationStore((s) => s.pendingGenerationIds.size);

  const query = useQuery(historyQuery({ limit: PAGE_SIZE, offset: page * PAGE_SIZE }));
  // Deleting a generation takes its clips out of the stories that use it; the dialog names them first.
  const usingStories = useQuery({ ...storiesUsingQuery(deleteTarget?.id), retry: false });

  useEffect(() => {
    if (!query.data) return;
    setTotal(query.data.total);
    setRows((current) => mergePage(current, page, query.data.items));
  }, [query.data, page, epoch]);

  const backToTop = () => {
    setRows([]);
    setPage(0);
    setEpoch((n) => n + 1);
  };

  // Finished generations show their new state from the top.
  const previousPending = useRef(pendingCount);
  useEffect(() => {
    if (pendingCount < previousPending.current && page !== 0) backToTop();
    previousPending.current = pendingCount;
  }, [pendingCount, page]);

  // The next page is fetched only when the end of the list comes near.
  useEffect(() => {
    const el = sentinel.current;
    if (!el) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting) && !query.isFetching && rows.length < total) setPage((p) => p + 1);
      },
      { root: scroller.current, rootMargin: '100px', threshold: 0.1 },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [rows.length, total, query.isFetching]);

  const refresh = () => invalidateAfter.history(client);

  const actions: RowActions = {
    play: (g) => {
      const player = usePlayerStore.getState();
      if (player.audioId === g.id) return player.restartCurrentAudio();
      // The clip starts first; the bar, drawn when the store has it, comes after (see the player's playRow).
      nextClip.play(g, (autoPlay) => {
        const store = usePlayerStore.getState();
        const url = apiClient.getAudioUrl(g.id);
        if (autoPlay) store.setAudioWithAutoPlay(url, g.id, g.profile_id, title50(g));
        else store.setAudio(url, g.id, g.profile_id, title50(g));
      });
    },
    playVersion: async (g, versionId) => {
      usePlayerStore.getState().setAudioWithAutoPlay(apiClient.getVersionAudioUrl(versionId), g.id, g.profile_id, title50(g));
      if (g.versions?.find((v) => v.id === versionId)?.is_default) return;
      try {
        await apiClient.setDefaultVersion(g.id, versionId);
        void refresh();
      } catch (e) {
        toast({ title: 'Failed to switch version', description: messageOf(e, 'Unknown error'), variant: 'destructive' });
      }
    },
    favorite: async (g) => {
      try {
        await apiClient.toggleFavorite(g.id);
        void refresh();
      } catch (e) {
        toast({ title: 'Failed to update favorite', description: messageOf(e, 'Unknown error'), variant: 'destructive' });
      }
    },
    retry: async (g) => {
      try {
        const answer = await apiClient.retryGeneration(g.id);
        useGenerationStore.getState().addPendingGeneration(answer.id);
        void refresh();
      } catch (e) {
        toast({ title: 'Retry failed', description: messageOf(e, 'Could not retry generation'), variant: 'destructive' });
      }
    },
    regenerate: async (g) => {
      try {
        await apiClient.regenerateGeneration(g.id);
        useGenerationStore.getState().addPendingGeneration(g.id);
        void refresh();
      } catch (e) {
        toast({ title: 'Regenerate failed', description: messageOf(e, 'Could not regenerate'), variant: 'destructive' });
      }
    },
    cancel: async (g) => {
      setCancelling(g.id);
      try {
        const answer = await apiClient.cancelGeneration(g.id);
        await refresh();
        toast({ title: 'Cancelling generation', description: answer.message });
      } catch (e) {
        toast({ title: 'Cancel failed', description: messageOf(e, 'Could not cancel generation'), variant: 'destructive' });
      } finally {
        setCancelling(null);
      }
    },
    exportAudio: async (g) => {
      setExporting((x) => ({ ...x, audio: true }));
      try {
        const blob = await apiClient.exportGenerationAudio(g.id);
        await platform.filesystem.saveFile(`${exportSlug(g.text)}.wav`, blob, [{ name: 'Audio File', extensions: ['wav'] }]);
      } catch (e) {
        toast({ title: 'Failed to download audio', description: messageOf(e, 'Unknown error'), variant: 'destructive' });
      } finally {
        setExporting((x) => ({ ...x, audio: false }));
      }
    },
    exportPackage: async (g) => {
      setExporting((x) => ({ ...x, pkg: true }));
      try {
        const blob = await apiClient.exportGeneration(g.id);
        await platform.filesystem.saveFile(`generation-${exportSlug(g.text)}.quillmar.zip`, blob, [
          { name: 'Quillmar Generation', extensions: ['zip'] },
        ]);
      } catch (e) {
        toast({ title: 'Failed to export generation', description: messageOf(e, 'Unknown error'), variant: 'destructive' });
      } finally {
        setExporting((x) => ({ ...x, pkg: false }));
      }
    },
    applyEffects: (g) => setEffectsTarget(g),
    askDelete: (g) => setDeleteTarget(g),
    toggleVersions: (g) => setOpenVersions((open) => (open === g.id ? null : g.id)),
  };

  const runDelete = async () => {
    const target = deleteTarget;
    if (!target) return;
    setDeleteTarget(null);
    setDeleting(true);
    const storiesLoseClips = (usingStories.data?.length ?? 0) > 0 || usingStories.isError;
    try {
      await apiClient.deleteGeneration(target.id);
      backToTop();
      void refresh();
      if (storiesLoseClips) void invalidateAfter.storyListChange(client);
    } catch (e) {
      // The other actions say when they fail; a delete that did not happen should too.
      toast({ title: 'Failed to delete generation', description: messageOf(e, 'Unknown error'), variant: 'destructive' });
    } finally {
      setDeleting(false);
    }
  };

  const runClear = async () => {
    setClearing(true);
    try {
      const answer = await apiClient.clearFailedGenerations();
      setClearOpen(false);
      backToTop();
      void refresh();
      toast({ title: 'Cleared failed generations', description: `${answer.deleted} failed ${countWord(answer.deleted)} removed.` });
    } catch (e) {
      setClearOpen(false);
      toast({ title: 'Failed to clear', description: messageOf(e, 'Unknown error'), variant: 'destructive' });
    } finally {
      setClearing(false);
    }
  };

  const forgetImport = () => {
    setImportFile(null);
    if (fileInput.current) fileInput.current.value = '';
  };
  const runImport = async () => {
    if (!importFile) return;
    setImporting(true);
    try {
      const answer = await apiClient.importGeneration(importFile);
      forgetImport();
      backToTop();
      void refresh();
      toast({ title: 'Generation imported', description: answer.message || 'Generation imported successfully' });
    } catch (e) {
      toast({ title: 'Failed to import generation', description: messageOf(e, 'Unknown error'), variant: 'destructive' });
    } finally {
      setImporting(false);
    }
  };

  const failed = rows.filter((r) => r.status === 'failed').length;
  const firstLoad = rows.length === 0 && query.isLoading;

  return (
    <div className="relative flex min-h-0 flex-col lg:h-full" data-testid="history-table">
      <div className="flex items-center justify-end pb-2 pt-1">
        <Button
          variant="ghost"
          size="sm"
          className="h-7 gap-1 text-xs"
          onClick={() => fileInput.current?.click()}
          aria-label={t('history.importDialog.title')}
        >
          <Upload className="h-3.5 w-3.5" />
          {t('history.importDialog.title')}
        </Button>
        <input
          ref={fileInput}
          type="file"
          accept=".zip"
          className="hidden"
          data-testid="import-generation-input"
          onChange={(e) => setImportFile(e.target.files?.[0] ?? null)}
        />
      </div>
      {failed > 0 && (
        <div className="mb-2 flex items-center justify-between rounded-md border border-destructive/30 bg-destructive/10 px-3 py-1.5 text-xs">
          <span>
            {failed} failed {countWord(failed)}
          </span>
          <Button variant="ghost" size="sm" className="h-6 text-xs" disabled={clearing} onClick={() => setClearOpen(true)}>
            {clearing ? 'Clearing...' : 'Clear failed'}
          </Button>
        </div>
      )}
      {firstLoad ? (
        <div className="flex flex-1 items-center justify-center">
          <Loader2 className="h-8 w-8 animate-spin text-muted-foreground" />
        </div>
      ) : rows.length === 0 ? (
        <div className="flex items-center justify-center rounded-lg border-2 border-dashed p-10 text-sm text-muted-foreground">
          {t('history.empty')}
        </div>
      ) : (
        <div className="relative lg:min-h-0 lg:flex-1">
          {scrolled && (
            <div className="pointer-events-none absolute inset-x-0 top-0 z-10 h-16 bg-gradient-to-b from-background to-transparent" />
          )}
          <div
            ref={scroller}
            className="space-y-2 lg:h-full lg:overflow-y-auto"
            onScroll={(e) => setScrolled(e.currentTarget.scrollTop > 0)}
          >
            {rows.map((g) => (
              <HistoryRow
                key={g.id}
                generation={g}
                playing={audioId === g.id && isPlaying}
                versionsOpen={openVersions === g.id}
                cancelling={cancelling === g.id}
                deleting={deleting}
                exportingAudio={exporting.audio}
                exportingPackage={exporting.pkg}
                actions={actions}
              />
            ))}
            {rows.length < total ? (
              <div ref={sentinel} className="flex h-10 items-center justify-center" data-testid="history-sentinel">
                {query.isFetching && <Loader2 className="h-4 w-4 animate-spin text-muted-foreground" />}
              </div>
            ) : (
              <p className="py-4 text-center text-xs text-muted-foreground">{t('screens.history.end')}</p>
            )}
            {/* In a narrow window the generate box floats over this list: room to scroll the last row clear of it. */}
            <div aria-hidden className="lg:hidden" style={{ height: 'var(--generate-box-space, 0px)' }} />
          </div>
        </div>
      )}

      <ConfirmDeleteDialog
        open={!!deleteTarget}
        onOpenChange={(open) => !open && setDeleteTarget(null)}
        title={t('history.deleteDialog.title')}
        description={t('history.deleteDialog.body', { name: deleteTarget?.profile_name ?? '' })}
        pending={deleting}
        pendingLabel={t('history.deleteDialog.deleting')}
        confirmDisabled={usingStories.isPending}
        onConfirm={() => void runDelete()}
      >
        <StoriesLosingClips query={usingStories} />
      </ConfirmDeleteDialog>

      <ConfirmDeleteDialog
        open={clearOpen}
        onOpenChange={setClearOpen}
        title={t('history.clearFailedDialog.title')}
        description={t('history.clearFailedDialog.body', { count: failed })}
        pending={clearing}
        pendingLabel={t('history.clearFailedDialog.clearing')}
        confirmLabel={t('history.clearFailedDialog.clearAll')}
        onConfirm={() => void runClear()}
      />

      <AlertDialog open={!!importFile} onOpenChange={(open) => !open && forgetImport()}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>{t('history.importDialog.title')}</AlertDialogTitle>
            <AlertDialogDescription>{t('history.importDialog.body', { name: importFile?.name ?? '' })}</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>{t('common.cancel')}</AlertDialogCancel>
            <Button disabled={importing || !importFile} onClick={() => void runImport()}>
              {importing ? t('history.importDialog.importing') : t('history.importDialog.action')}
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>

      <ApplyEffectsDialog generation={effectsTarget} onClose={() => setEffectsTarget(null)} />
    </div>
  );
}
