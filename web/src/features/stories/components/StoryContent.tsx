import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
  type DragEndEvent,
} from '@dnd-kit/core';
import { SortableContext, sortableKeyboardCoordinates, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { AnimatePresence, LazyMotion, domAnimation, m } from 'motion/react';
import { BookOpen, Download, Loader2, Plus, Upload } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type DragEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';
import { Button, Input, Popover, PopoverContent, PopoverTrigger } from '@/components/ui';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { Story, StoryItem } from '@/lib/api/types';
import { usePlatform } from '@/platform';
import { useGenerationStore } from '@/stores/generationStore';
import { useHistoryPickList, useRegenerate, useStoryEdits } from '../hooks/useStoryData';
import {
  availableGenerations,
  importFilesInOrder,
  itemAtPlayhead,
  nextDragDepth,
  reorderedGenerationIds,
  shortText,
  sortByStart,
  storyExportFileName,
} from '../lib/storyContent';
import { useStoryStore } from '../stores/storyStore';
import { StoryItemCard, type StoryItemActions } from './StoryItemCard';

const IMPORT_ACCEPT = 'audio/*,.wav,.mp3,.flac,.ogg,.m4a,.aac,.webm';

function Centered({ title, hint }: { title: string; hint?: string }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 text-center text-muted-foreground">
      <BookOpen className="h-10 w-10 opacity-50" />
      <p className="font-medium text-foreground">{title}</p>
      {hint && <p className="text-sm">{hint}</p>}
    </div>
  );
}

/** Right side of the Stories screen: the selected story's header, add menu, export and its clips. */
// Words of the header's buttons, shown when the window is wide enough for them beside the title.
const WIDE_ONLY = 'hidden lg:inline';

export function StoryContent({
  storyId,
  story,
  isLoading,
}: {
  storyId: string | null;
  story: Story | undefined;
  isLoading: boolean;
}) {
  const { t } = useTranslation();
  if (!storyId) return <Centered title={t('storyContent.selectStory.title')} hint={t('storyContent.selectStory.hint')} />;
  if (isLoading) return <Centered title={t('storyContent.loading')} />;
  if (!story) return <Centered title={t('storyContent.notFound.title')} hint={t('storyContent.notFound.hint')} />;
  return <LoadedStory key={story.id} story={story} />;
}

function LoadedStory({ story }: { story: Story }) {
  const { t } = useTranslation();
  const platform = usePlatform();
  const items = useMemo(() => story.items ?? [], [story.items]);
  const sorted = useMemo(() => sortByStart(items), [items]);
  const edits = useStoryEdits(story.id);
  const regenerate = useRegenerate();
  const pendingCount = useGenerationStore((s) => s.pendingGenerationIds.size);
  const editorHeight = useStoryStore((s) => s.trackEditorHeight);
  const [exporting, setExporting] = useState(false);
  const [importing, setImporting] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [dragDepth, setDragDepth] = useState(0);

  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 8 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );

  // The card under the playhead while this story plays; scrolled to once each time it changes.
  const playingHere = useStoryStore((s) => s.isPlaying && s.playbackStoryId === story.id);
  const highlightedId = useStoryStore((s) =>
    s.isPlaying && s.playbackStoryId === story.id ? (itemAtPlayhead(items, s.currentTimeMs)?.id ?? null) : null,
  );
  const cards = useRef(new Map<string, HTMLDivElement>());
  const lastScrolled = useRef<string | null>(null);
  useEffect(() => {
    if (!playingHere) {
      lastScrolled.current = null;
      return;
    }
    if (highlightedId && highlightedId !== lastScrolled.current) {
      lastScrolled.current = highlightedId;
      cards.current.get(highlightedId)?.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
    }
  }, [highlightedId, playingHere]);

  // Kept the same across renders so the memoised cards stay untouched when only the highlight moves.
  const editsRef = useRef(edits);
  editsRef.current = edits;
  const cardActions = useMemo<StoryItemActions>(
    () => ({
      seek: (item) => useStoryStore.getState().seek(item.start_time_ms),
      regenerate: (item) =>
        regenerate.mutate(item.generation_id, {
          onError: (error) =>
            toast({ title: t('storyContent.toast.regenerateFailed'), description: error.message, variant: 'destructive' }),
        }),
      remove: (item) =>
        editsRef.current.remove.mutate(item.id, {
          onError: (error) =>
            toast({ title: t('storyContent.toast.removeFailed'), description: error.message, variant: 'destructive' }),
        }),
      register: (id, node) => {
        if (node) cards.current.set(id, node);
        else cards.current.delete(id);
      },
    }),
    [regenerate.mutate, t],
  );

  const onDragEnd = (event: DragEndEvent) => {
    if (!event.over) return;
    const ids = reorderedGenerationIds(sorted, String(event.active.id), String(event.over.id));
    if (!ids) return;
    edits.reorder.mutate(ids, {
      onError: (error) =>
        toast({ title: t('storyContent.toast.reorderFailed'), description: error.message, variant: 'destructive' }),
    });
  };

  const runExport = async () => {
    setExporting(true);
    try {
      const blob = await apiClient.exportStoryAudio(story.id);
      await platform.filesystem.saveFile(storyExportFileName(story.name), blob, [{ name: 'Audio File', extensions: ['wav'] }]);
    } catch (error) {
      toast({
        title: t('storyContent.toast.exportFailed'),
        description: error instanceof Error ? error.message : String(error),
        variant: 'destructive',
      });
    } finally {
      setExporting(false);
    }
  };

  const importFiles = async (files: File[]) => {
    if (files.length === 0) return;
    setImporting(true);
    const added = await importFilesInOrder(
      files,
      (file) => apiClient.importAudio(file),
      (generationId) => edits.add.mutateAsync(generationId),
      (_file, error) =>
        toast({
          title: t('storyContent.toast.importFailed'),
          description: error instanceof Error ? error.message : String(error),
          variant: 'destructive',
        }),
    );
    setImporting(false);
    if (added > 0) setMenuOpen(false);
  };

  const isFileDrag = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
  const dropHandlers = {
    onDragEnter: (e: DragEvent) => {
      if (!isFileDrag(e)) return;
      e.preventDefault();
      setDragDepth((d) => nextDragDepth(d, 'enter'));
    },
    onDragLeave: (e: DragEvent) => {
      if (!isFileDrag(e)) return;
      setDragDepth((d) => nextDragDepth(d, 'leave'));
    },
    onDragOver: (e: DragEvent) => {
      if (isFileDrag(e)) e.preventDefault();
    },
    onDrop: (e: DragEvent) => {
      if (!isFileDrag(e)) return;
      e.preventDefault();
      setDragDepth(0);
      void importFiles(Array.from(e.dataTransfer.files));
    },
  };

  return (
    <div className="relative flex h-full min-h-0 flex-col" data-testid="story-content" {...dropHandlers}>
      {/* In a small window the buttons keep their icons only; should the title still lack room, they go under it
          rather than cut it to a few letters. */}
      <header className="flex flex-wrap items-start gap-x-4 gap-y-2 pb-4 pt-2">
        <div className="min-w-[10rem] flex-1">
          <h2 className="truncate text-2xl font-bold">{story.name}</h2>
          {story.description && <p className="mt-1 text-sm text-muted-foreground">{story.description}</p>}
        </div>
        {/* Only the animations this badge uses: the whole library's layout and drag code was most of what opening
            Stories had to load. */}
        <LazyMotion features={domAnimation} strict>
          <AnimatePresence>
            {pendingCount > 0 && (
              <m.div
                initial={{ opacity: 0, scale: 0.9 }}
                animate={{ opacity: 1, scale: 1 }}
                exit={{ opacity: 0, scale: 0.9 }}
                transition={{ duration: 0.2 }}
              >
                <Link
                  to="/"
                  className="flex items-center gap-2 rounded-full border bg-muted/50 px-3 py-1.5 text-xs text-muted-foreground hover:text-foreground"
                >
                  <Loader2 className="h-3 w-3 animate-spin" />
                  {t('storyContent.generatingCount', { count: pendingCount })}
                </Link>
              </m.div>
            )}
          </AnimatePresence>
        </LazyMotion>
        <div className="flex shrink-0 items-center gap-2">
          <AddMenu
            open={menuOpen}
            onOpenChange={setMenuOpen}
            items={items}
            importing={importing}
            onImport={(files) => void importFiles(files)}
            onAdd={(generationId, done) =>
              edits.add.mutate(generationId, {
                onSuccess: done,
                onError: (error) =>
                  toast({ title: t('storyContent.toast.addFailed'), description: error.message, variant: 'destructive' }),
              })
            }
          />
          {items.length > 0 && (
            <Button
              variant="outline"
              size="sm"
              disabled={exporting}
              onClick={() => void runExport()}
              aria-label={t('storyContent.exportAudio')}
              title={t('storyContent.exportAudio')}
            >
              {exporting ? <Loader2 className="animate-spin" /> : <Download />}
              <span className={WIDE_ONLY}>{t('storyContent.exportAudio')}</span>
            </Button>
          )}
        </div>
      </header>

      <div className="min-h-0 flex-1 overflow-y-auto">
        {items.length === 0 ? (
          <div className="py-16">
            <Centered title={t('storyContent.empty.title')} hint={t('storyContent.empty.hint')} />
          </div>
        ) : (
          <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
            <SortableContext items={sorted.map((i) => i.id)} strategy={verticalListSortingStrategy}>
              <div className="space-y-2" data-testid="story-items">
                {sorted.map((item) => (
                  <StoryItemCard key={item.id} item={item} highlighted={item.id === highlightedId} actions={cardActions} />
                ))}
              </div>
            </SortableContext>
          </DndContext>
        )}
        {/* Room to scroll the last clip clear of the generate box (and the timeline under it). */}
        <div aria-hidden style={{ height: `var(--generate-box-space, ${items.length > 0 ? editorHeight + 140 : 140}px)` }} />
      </div>

      {dragDepth > 0 && (
        <div className="pointer-events-none absolute inset-0 z-30 flex items-center justify-center rounded-xl border-2 border-dashed border-accent bg-background/80">
          <p className="flex items-center gap-2 text-lg font-medium">
            <Upload className="h-5 w-5" />
            {t('storyContent.dropToImport')}
          </p>
        </div>
      )}
    </div>
  );
}

function AddMenu({
  open,
  onOpenChange,
  items,
  importing,
  onImport,
  onAdd,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  items: StoryItem[];
  importing: boolean;
  onImport: (files: File[]) => void;
  onAdd: (generationId: string, done: () => void) => void;
}) {
  const { t } = useTranslation();
  const [search, setSearch] = useState('');
  const history = useHistoryPickList();
  const fileInput = useRef<HTMLInputElement>(null);
  const available = useMemo(
    () => availableGenerations(history.data?.items ?? [], items, search),
    [history.data, items, search],
  );

  return (
    <>
      {/* Outside the menu so a chosen file still arrives after the menu has closed. */}
      <input
        ref={fileInput}
        type="file"
        multiple
        accept={IMPORT_ACCEPT}
        className="hidden"
        data-testid="story-import-input"
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          e.target.value = '';
          onImport(files);
        }}
      />
      <Popover open={open} onOpenChange={onOpenChange}>
        <PopoverTrigger asChild>
          <Button size="sm" aria-label={t('storyContent.add')} title={t('storyContent.add')}>
            <Plus />
            <span className={WIDE_ONLY}>{t('storyContent.add')}</span>
          </Button>
        </PopoverTrigger>
        <PopoverContent align="end" className="w-80 space-y-2 p-2">
          <Input
            autoFocus
            value={search}
            placeholder={t('storyContent.searchPlaceholder')}
            onChange={(e) => setSearch(e.target.value)}
          />
          <Button
            variant="outline"
            size="sm"
            className="w-full"
            disabled={importing}
            onClick={() => fileInput.current?.click()}
          >
            {importing ? <Loader2 className="animate-spin" /> : <Upload />}
            {importing ? t('storyContent.importing') : t('storyContent.importAudio')}
          </Button>
          <div className="max-h-60 overflow-y-auto" role="listbox" aria-label={t('storyContent.add')}>
            {available.length === 0 ? (
              <p className="px-2 py-4 text-center text-sm text-muted-foreground">
                {search ? t('storyContent.searchNoMatches') : t('storyContent.searchNoAvailable')}
              </p>
            ) : (
              available.map((g) => (
                <button
                  key={g.id}
                  type="button"
                  role="option"
                  aria-selected={false}
                  className="flex w-full flex-col rounded-md px-2 py-1.5 text-left text-sm hover:bg-muted"
                  onClick={() =>
                    onAdd(g.id, () => {
                      onOpenChange(false);
                      setSearch('');
                    })
                  }
                >
                  <span className="font-medium">{g.profile_name}</span>
                  <span className="text-xs text-muted-foreground">{shortText(g.text)}</span>
                </button>
              ))
            )}
          </div>
        </PopoverContent>
      </Popover>
    </>
  );
}
