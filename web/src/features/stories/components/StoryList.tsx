import { BookOpen, Loader2, MoreHorizontal, Pencil, Plus, Trash2 } from 'lucide-react';
import { useEffect, useMemo, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import {
  Badge,
  Button,
  ConfirmDeleteDialog,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
  Input,
  ListPane,
  ListPaneActions,
  ListPaneHeader,
  ListPaneScrollArea,
  ListPaneSearch,
  ListPaneTitle,
  ListPaneTitleRow,
} from '@/components/ui';
import { toast } from '@/hooks/use-toast';
import { formatTimeAgo } from '@/lib/api/time';
import type { Story } from '@/lib/api/types';
import { cn } from '@/lib/utils';
import { useCreateStory, useDeleteStory, useStories, useUpdateStory } from '../hooks/useStoryData';
import { filterStories } from '../lib/storyContent';
import { useStoryStore } from '../stores/storyStore';

/** Left pane of the Stories screen: search, the stories, and their create, edit and delete dialogs. */
export function StoryList({ selectedHasClips }: { selectedHasClips: boolean }) {
  const { t } = useTranslation();
  const stories = useStories();
  const selectedStoryId = useStoryStore((s) => s.selectedStoryId);
  const setSelectedStoryId = useStoryStore((s) => s.setSelectedStoryId);
  const editorHeight = useStoryStore((s) => s.trackEditorHeight);
  const [search, setSearch] = useState('');
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<Story | null>(null);
  const [deleting, setDeleting] = useState<Story | null>(null);
  const deleteStory = useDeleteStory();

  const all = useMemo(() => stories.data ?? [], [stories.data]);
  const shown = useMemo(() => filterStories(all, search), [all, search]);

  useEffect(() => {
    if (!selectedStoryId && all.length > 0) setSelectedStoryId(all[0].id);
  }, [selectedStoryId, all, setSelectedStoryId]);

  const confirmDelete = () => {
    if (!deleting) return;
    const id = deleting.id;
    deleteStory.mutate(id, {
      onSuccess: () => {
        if (useStoryStore.getState().selectedStoryId === id) setSelectedStoryId(null);
        setDeleting(null);
      },
      onError: (error) =>
        toast({ title: t('stories.toast.deleteFailed'), description: error.message, variant: 'destructive' }),
    });
  };

  return (
    <ListPane className="w-[240px] shrink-0 lg:w-full lg:max-w-[360px]" data-testid="story-list">
      <ListPaneHeader>
        <ListPaneTitleRow>
          <ListPaneTitle className="px-0">{t('stories.title')}</ListPaneTitle>
          <ListPaneActions>
            {/* Beside the narrow pane of a small window the button keeps its icon only, and the title its room. */}
            <Button size="sm" onClick={() => setCreating(true)} aria-label={t('stories.newStory')} title={t('stories.newStory')}>
              <Plus />
              <span className="hidden lg:inline">{t('stories.newStory')}</span>
            </Button>
          </ListPaneActions>
        </ListPaneTitleRow>
        <ListPaneSearch value={search} onChange={setSearch} placeholder={t('stories.searchPlaceholder')} />
      </ListPaneHeader>
      <ListPaneScrollArea className="pt-28">
        {stories.isLoading ? (
          <p className="px-4 py-8 text-center text-sm text-muted-foreground">{t('stories.loading')}</p>
        ) : all.length === 0 ? (
          <div className="flex flex-col items-center gap-2 px-4 py-12 text-center text-muted-foreground">
            <BookOpen className="h-10 w-10 opacity-50" />
            <p className="font-medium text-foreground">{t('stories.empty.title')}</p>
            <p className="text-sm">{t('stories.empty.hint')}</p>
          </div>
        ) : shown.length === 0 ? (
          <p className="px-4 py-8 text-center text-sm text-muted-foreground">
            {t('stories.empty.noMatches', { query: search })}
          </p>
        ) : (
          <ul className="space-y-1 px-2">
            {shown.map((story) => (
              <li key={story.id}>
                <StoryRow
                  story={story}
                  selected={story.id === selectedStoryId}
                  onSelect={() => setSelectedStoryId(story.id)}
                  onEdit={() => setEditing(story)}
                  onDelete={() => setDeleting(story)}
                />
              </li>
            ))}
          </ul>
        )}
        <div aria-hidden style={{ height: selectedHasClips ? editorHeight + 140 : 170 }} />
      </ListPaneScrollArea>

      <CreateStoryDialog open={creating} onOpenChange={setCreating} />
      <EditStoryDialog story={editing} onClose={() => setEditing(null)} />
      <ConfirmDeleteDialog
        open={deleting !== null}
        onOpenChange={(open) => !open && setDeleting(null)}
        title={t('stories.deleteDialog.title')}
        description={t('stories.deleteDialog.description')}
        onConfirm={confirmDelete}
        pending={deleteStory.isPending}
        pendingLabel={t('stories.deleteDialog.deleting')}
      />
    </ListPane>
  );
}

function StoryRow({
  story,
  selected,
  onSelect,
  onEdit,
  onDelete,
}: {
  story: Story;
  selected: boolean;
  onSelect: () => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const updated = formatTimeAgo(story.updated_at);
  return (
    <div className={cn('group relative rounded-lg transition-colors', selected ? 'bg-muted' : 'hover:bg-muted/50')}>
      <button
        type="button"
        aria-pressed={selected}
        aria-label={t('stories.row.ariaLabel', { name: story.name, count: story.item_count, updated })}
        onClick={onSelect}
        className="flex w-full flex-col gap-1 px-3 py-2.5 pr-10 text-left"
        data-testid="story-row"
      >
        <span className="text-xs text-muted-foreground">{updated}</span>
        <span className="line-clamp-2 text-sm">
          <span className="font-semibold">{story.name}</span>
          {story.description ? <span className="text-muted-foreground"> · {story.description}</span> : null}
        </span>
        <Badge variant="secondary" className="w-fit text-[10px]">
          {t('stories.row.itemCount', { count: story.item_count })}
        </Badge>
      </button>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <button
            type="button"
            aria-label={t('stories.row.actionsLabel', { name: story.name })}
            className="absolute right-2 top-2 rounded-md p-1 opacity-0 transition-opacity hover:bg-background focus-visible:opacity-100 group-hover:opacity-100 data-[state=open]:opacity-100"
          >
            <MoreHorizontal className="h-4 w-4" />
          </button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="end">
          <DropdownMenuItem onSelect={onEdit}>
            <Pencil className="h-4 w-4" />
            {t('common.edit')}
          </DropdownMenuItem>
          <DropdownMenuItem onSelect={onDelete} className="text-destructive">
            <Trash2 className="h-4 w-4" />
            {t('common.delete')}
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
    </div>
  );
}

interface FieldsProps {
  name: string;
  description: string;
  onName: (v: string) => void;
  onDescription: (v: string) => void;
}

function StoryFields({ name, description, onName, onDescription }: FieldsProps) {
  const { t } = useTranslation();
  return (
    <div className="space-y-4">
      <div className="space-y-2">
        <label htmlFor="story-name" className="text-sm font-medium">
          {t('stories.fields.name')}
        </label>
        <Input
          id="story-name"
          value={name}
          autoFocus
          placeholder={t('stories.fields.namePlaceholder')}
          onChange={(e) => onName(e.target.value)}
        />
      </div>
      <div className="space-y-2">
        <label htmlFor="story-description" className="text-sm font-medium">
          {t('stories.fields.descriptionLabel')}
        </label>
        <textarea
          id="story-description"
          rows={3}
          value={description}
          placeholder={t('stories.fields.descriptionPlaceholder')}
          onChange={(e) => onDescription(e.target.value)}
          className="flex w-full rounded-md border border-input bg-background px-3 py-2 text-sm placeholder:text-muted-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        />
      </div>
    </div>
  );
}

/** The trimmed values to send, or null (after telling the user) when the name is blank. */
function storyInput(name: string, description: string, t: (k: string) => string) {
  const trimmed = name.trim();
  if (!trimmed) {
    toast({
      title: t('stories.toast.nameRequired'),
      description: t('stories.toast.nameRequiredDescription'),
      variant: 'destructive',
    });
    return null;
  }
  const desc = description.trim();
  return desc ? { name: trimmed, description: desc } : { name: trimmed };
}

function CreateStoryDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const create = useCreateStory();
  const setSelectedStoryId = useStoryStore((s) => s.setSelectedStoryId);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const input = storyInput(name, description, t);
    if (!input) return;
    create.mutate(input, {
      onSuccess: (story) => {
        setSelectedStoryId(story.id);
        onOpenChange(false);
        setName('');
        setDescription('');
        toast({ title: t('stories.toast.created'), description: t('stories.toast.createdDescription', { name: story.name }) });
      },
      onError: (error) =>
        toast({ title: t('stories.toast.createFailed'), description: error.message, variant: 'destructive' }),
    });
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <form onSubmit={submit} className="space-y-4">
          <DialogHeader>
            <DialogTitle>{t('stories.createDialog.title')}</DialogTitle>
            <DialogDescription>{t('stories.createDialog.description')}</DialogDescription>
          </DialogHeader>
          <StoryFields name={name} description={description} onName={setName} onDescription={setDescription} />
          <DialogFooter>
            <Button type="button" variant="outline" onClick={() => onOpenChange(false)}>
              {t('common.cancel')}
            </Button>
            <Button type="submit" disabled={create.isPending}>
              {create.isPending && <Loader2 className="animate-spin" />}
              {create.isPending ? t('stories.createDialog.creating') : t('stories.createDialog.action')}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}

function EditStoryDialog({ story, onClose }: { story: Story | null; onClose: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const update = useUpdateStory();

  useEffect(() => {
    if (story) {
      setName(story.name);
      setDescription(story.description ?? '');
    }
  }, [story]);

  const close = () => {
    setName('');
    setDescription('');
    onClose();
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!story) return;
    const input = storyInput(name, description, t);
    if (!input) return;
    update.mutate(
      { id: story.id, data: input },
      {
        onSuccess: close,
        onError: (error) =>
          toast({ title: t('stories.toast.updateFailed'), description: error.message, variant: 'destructive' }),
      },
    );
  };

  return (
    <Dialog open={story !== null} onOpenChange={(open) => !open && close()}>
      <DialogContent>
        <form onSubmit={submit} className="space-y-4">
          <DialogHeader>
            <DialogTitle>{t('stories.editDialog.title')}</DialogTitle>
            <DialogDescription>{t('stories.editDialog.description')}</DialogDescription>
          </DialogHeader>
          <StoryFields name={name} description={description} onName={setName} onDescription={setDescription} />
          <DialogFooter>
            <Button type="button" variant="outline" onClick={close}>
              {t('common.cancel')}
            </Button>
            <Button type="submit" disabled={update.isPending}>
              {update.isPending && <Loader2 className="animate-spin" />}
              {update.isPending ? t('stories.editDialog.saving') : t('common.save')}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
