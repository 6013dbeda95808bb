import { useSortable } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { useQuery } from '@tanstack/react-query';
import { FileAudio, GripVertical, MoreHorizontal, Play, RotateCcw, Trash2, User } from 'lucide-react';
import { memo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from '@/components/ui';
import { apiClient } from '@/lib/api/client';
import type { StoryItem, VoiceProfile } from '@/lib/api/types';
import { profilesQuery } from '@/lib/query';
import { cn } from '@/lib/utils';
import { formatStartTime, isImported } from '../lib/storyContent';

export interface StoryItemActions {
  seek: (item: StoryItem) => void;
  regenerate: (item: StoryItem) => void;
  remove: (item: StoryItem) => void;
  /** Where each card is, so the one under the playhead can be scrolled to. */
  register: (id: string, node: HTMLDivElement | null) => void;
}

interface Props {
  item: StoryItem;
  highlighted: boolean;
  actions: StoryItemActions;
}

/** One clip of the story as a card in the sortable list. Memoised: the highlight moves while a story plays. */
export const StoryItemCard = memo(function StoryItemCard({ item, highlighted, actions }: Props) {
  const onSeek = () => actions.seek(item);
  const { t } = useTranslation();
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({
    id: item.id,
  });
  const imported = isImported(item);
  const [avatarFailed, setAvatarFailed] = useState(false);
  // Only a voice that has an avatar is asked for one (the voice list knows); the others show the icon at once.
  const hasAvatar = useQuery({ ...profilesQuery(), select: (profiles: VoiceProfile[]) => hasAvatarIn(profiles, item.profile_id) }).data ?? false;

  return (
    <div
      ref={(node) => {
        setNodeRef(node);
        actions.register(item.id, node);
      }}
      style={{ transform: CSS.Transform.toString(transform), transition }}
      className={cn(
        'flex gap-3 rounded-xl border bg-card p-3 transition-colors',
        highlighted && 'border-accent bg-accent/10',
        isDragging && 'z-10 opacity-80 shadow-lg',
      )}
      data-testid="story-item-card"
      data-item-id={item.id}
      data-highlighted={highlighted || undefined}
    >
      <button
        type="button"
        ref={setActivatorNodeRef}
        className="mt-2 h-6 cursor-grab touch-none text-muted-foreground hover:text-foreground"
        aria-label={t('storyContent.reorderHandle')}
        {...attributes}
        {...listeners}
      >
        <GripVertical className="h-4 w-4" />
      </button>
      <div className="shrink-0">
        {imported ? (
          <div className="flex h-10 w-10 items-center justify-center rounded-full bg-muted">
            <FileAudio className="h-5 w-5 text-muted-foreground" />
          </div>
        ) : avatarFailed || !hasAvatar ? (
          <div className="flex h-10 w-10 items-center justify-center rounded-full bg-muted">
            <User className="h-5 w-5 text-muted-foreground" />
          </div>
        ) : (
          <img
            src={apiClient.getAvatarUrl(item.profile_id)}
            alt=""
            onError={() => setAvatarFailed(true)}
            className={cn('h-10 w-10 rounded-full object-cover', !highlighted && 'grayscale')}
          />
        )}
      </div>
      <div className="min-w-0 flex-1 space-y-1.5">
        <div className="flex items-center gap-2 text-sm">
          <span className="truncate font-medium">{imported ? item.text : item.profile_name}</span>
          {!imported && <span className="text-xs uppercase text-muted-foreground">{item.language}</span>}
          <span className="text-xs tabular-nums text-muted-foreground">{formatStartTime(item.start_time_ms)}</span>
        </div>
        {!imported && (
          <textarea
            readOnly
            value={item.text}
            rows={2}
            onDoubleClick={onSeek}
            className="w-full resize-none rounded-md border-0 bg-muted/40 px-2 py-1 text-sm focus:outline-none"
          />
        )}
      </div>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <button type="button" aria-label={t('history.actions.menu')} className="h-7 rounded-md p-1 hover:bg-muted">
            <MoreHorizontal className="h-4 w-4" />
          </button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="end">
          <DropdownMenuItem onSelect={onSeek}>
            <Play className="h-4 w-4" />
            {t('storyContent.itemActions.playFromHere')}
          </DropdownMenuItem>
          {!imported && (
            <DropdownMenuItem onSelect={() => actions.regenerate(item)}>
              <RotateCcw className="h-4 w-4" />
              {t('storyContent.itemActions.regenerate')}
            </DropdownMenuItem>
          )}
          <DropdownMenuItem onSelect={() => actions.remove(item)} className="text-destructive">
            <Trash2 className="h-4 w-4" />
            {t('storyContent.itemActions.removeFromStory')}
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
    </div>
  );
});

const hasAvatarIn = (profiles: readonly VoiceProfile[], id: string) => profiles.some((p) => p.id === id && !!p.avatar_path);
