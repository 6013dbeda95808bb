import { AudioWaveform, Layers, Loader2, MoreHorizontal, RotateCcw, Star, Trash2, X } from 'lucide-react';
import type { KeyboardEvent, MouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { ActivityBars } from '@/components/ActivityBars';
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from '@/components/ui/dropdown-menu';
import type { Generation } from '@/lib/api/types';
import { formatTimeAgo } from '@/lib/api/time';
import { formatDuration } from '@/lib/duration';
import { cn } from '@/lib/utils';
import { engineLabel, hasEffects, rowState } from '../historyLogic';
import { nextClip } from '@/stores/playerStore';

export interface RowActions {
  play: (g: Generation) => void;
  playVersion: (g: Generation, versionId: string) => void;
  favorite: (g: Generation) => void;
  retry: (g: Generation) => void;
  cancel: (g: Generation) => void;
  regenerate: (g: Generation) => void;
  exportAudio: (g: Generation) => void;
  exportPackage: (g: Generation) => void;
  applyEffects: (g: Generation) => void;
  askDelete: (g: Generation) => void;
  toggleVersions: (g: Generation) => void;
}

interface Props {
  generation: Generation;
  playing: boolean;
  versionsOpen: boolean;
  cancelling: boolean;
  deleting: boolean;
  exportingAudio: boolean;
  exportingPackage: boolean;
  actions: RowActions;
}

function IconButton({
  label,
  onClick,
  children,
  className,
  disabled,
}: {
  label: string;
  onClick?: () => void;
  children: React.ReactNode;
  className?: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      disabled={disabled}
      className={cn(
        'inline-flex h-6 w-6 items-center justify-center rounded hover:bg-muted disabled:pointer-events-none disabled:opacity-50',
        className,
      )}
      onClick={(e) => {
        e.stopPropagation();
        onClick?.();
      }}
      onMouseDown={(e) => e.stopPropagation()}
    >
      {children}
    </button>
  );
}

export function HistoryRow({ generation: g, playing, versionsOpen, cancelling, deleting, exportingAudio, exportingPackage, actions }: Props) {
  const { t, i18n } = useTranslation();
  const state = rowState(g.status);
  const length = formatDuration(g.duration);
  const ago = g.created_at ? formatTimeAgo(g.created_at, i18n.language) : '';
  const versions = g.versions ?? [];

  const label =
    state === 'running'
      ? t('screens.history.rowGenerating', { name: g.profile_name })
      : state === 'failed'
        ? t('screens.history.rowFailed', { name: g.profile_name })
        : playing
          ? t('screens.history.rowPlaying', { name: g.profile_name, length, ago })
          : t('screens.history.rowReady', { name: g.profile_name, length, ago });

  const onMouseDown = (e: MouseEvent) => {
    if (state !== 'ready') return;
    if ((e.target as Element).closest('textarea')) return;
    if (window.getSelection()?.toString()) return;
    actions.play(g);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (state !== 'ready' || e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      actions.play(g);
    }
  };

  const hint = () => nextClip.hint(g);
  const leave = () => nextClip.leave(g);

  return (
    <div
      data-testid="history-row"
      data-id={g.id}
      data-status={g.status}
      onPointerEnter={hint}
      onPointerLeave={leave}
      onFocus={hint}
      onBlur={leave}
    >
      <div
        role={state === 'ready' ? 'button' : undefined}
        tabIndex={state === 'ready' ? 0 : undefined}
        aria-label={label}
        className={cn(
          'flex items-start gap-3 rounded-lg border p-3 transition-colors',
          state === 'ready' && 'cursor-pointer hover:bg-muted/50',
          playing && 'bg-muted',
        )}
        onMouseDown={onMouseDown}
        onKeyDown={onKeyDown}
      >
        <ActivityBars mode={state === 'running' ? 'generating' : playing ? 'playing' : 'idle'} className="mt-1" />
        <div className="w-48 shrink-0 space-y-0.5 text-xs">
          <div className="truncate text-sm font-medium" title={g.profile_name}>
            {g.profile_name}
          </div>
          <div className="flex gap-2 text-muted-foreground">
            <span>{g.language}</span>
            <span>{engineLabel(g.engine, g.model_size)}</span>
            {state === 'failed' && <span className="text-destructive">{t('screens.history.failed')}</span>}
            {state === 'ready' && <span>{length}</span>}
          </div>
          <div className={cn(state === 'running' ? 'text-accent' : 'text-muted-foreground')}>
            {state === 'running' ? (g.status === 'loading_model' ? t('screens.history.loadingModel') : t('screens.history.generating')) : ago}
          </div>
        </div>
        <textarea
          readOnly
          value={g.text}
          aria-label={t('screens.history.transcriptLabel', { name: g.profile_name, length })}
          className="h-16 min-w-0 flex-1 resize-none bg-transparent text-sm outline-none"
          onMouseDown={(e) => e.stopPropagation()}
        />
        <div className="flex shrink-0 flex-col gap-1">
          <IconButton
            label={g.is_favorited ? t('screens.history.unfavorite') : t('screens.history.favorite')}
            onClick={() => actions.favorite(g)}
            className={cn(g.is_favorited && 'text-accent')}
          >
            <Star className={cn('h-3.5 w-3.5', g.is_favorited && 'fill-current')} />
          </IconButton>
          {versions.length > 1 && (
            <IconButton label="Toggle versions" onClick={() => actions.toggleVersions(g)} className={cn(versionsOpen && 'text-accent')}>
              <Layers className="h-3.5 w-3.5" />
            </IconButton>
          )}
          {state === 'failed' && (
            <>
              <IconButton label="Retry generation" onClick={() => actions.retry(g)}>
                <RotateCcw className="h-3.5 w-3.5" />
              </IconButton>
              <IconButton label="Delete generation" disabled={deleting} onClick={() => actions.askDelete(g)}>
                <Trash2 className="h-3.5 w-3.5" />
              </IconButton>
            </>
          )}
          {state === 'running' && (
            <IconButton label="Cancel generation" disabled={cancelling} onClick={() => actions.cancel(g)}>
              {cancelling ? <Loader2 className="h-3.5 w-3.5 animate-spin" /> : <X className="h-3.5 w-3.5" />}
            </IconButton>
          )}
          {state === 'ready' && (
            <DropdownMenu onOpenChange={(open) => open && nextClip.menu(g)}>
              <DropdownMenuTrigger asChild>
                <button
                  type="button"
                  aria-label={t('history.actions.menu')}
                  className="inline-flex h-6 w-6 items-center justify-center rounded hover:bg-muted"
                  onMouseDown={(e) => e.stopPropagation()}
                  onClick={(e) => e.stopPropagation()}
                >
                  <MoreHorizontal className="h-3.5 w-3.5" />
                </button>
              </DropdownMenuTrigger>
              <DropdownMenuContent align="end" onMouseDown={(e) => e.stopPropagation()}>
                <DropdownMenuItem onSelect={() => actions.play(g)}>{t('history.actions.play')}</DropdownMenuItem>
                <DropdownMenuItem disabled={exportingAudio} onSelect={() => actions.exportAudio(g)}>
                  {t('history.actions.exportAudio')}
                </DropdownMenuItem>
                <DropdownMenuItem disabled={exportingPackage} onSelect={() => actions.exportPackage(g)}>
                  {t('history.actions.exportPackage')}
                </DropdownMenuItem>
                <DropdownMenuItem onSelect={() => actions.applyEffects(g)}>{t('history.actions.applyEffects')}</DropdownMenuItem>
                <DropdownMenuItem onSelect={() => actions.regenerate(g)}>{t('history.actions.regenerate')}</DropdownMenuItem>
                <DropdownMenuItem disabled={deleting} className="text-destructive" onSelect={() => actions.askDelete(g)}>
                  {t('common.delete')}
                </DropdownMenuItem>
              </DropdownMenuContent>
            </DropdownMenu>
          )}
        </div>
      </div>
      {versionsOpen && versions.length > 1 && (
        <div className="ml-8 mt-1 space-y-1 overflow-hidden" data-testid="version-list">
          {versions.map((v) => {
            const source = versions.find((s) => s.id === v.source_version_id);
            return (
              <button
                type="button"
                key={v.id}
                data-testid="version-line"
                className="flex h-9 w-full items-center gap-2 rounded px-2 text-left text-xs hover:bg-muted"
                onClick={() => actions.playVersion(g, v.id)}
              >
                <AudioWaveform className="h-3.5 w-3.5 shrink-0" />
                <span className="font-medium">{v.label}</span>
                {hasEffects(v) && (
                  <span className="text-muted-foreground">{v.effects_chain!.map((s) => s.type).join(' → ')}</span>
                )}
                {source && hasEffects(source) && <span className="text-muted-foreground">from {source.label}</span>}
                {v.is_default && <span className="ml-auto rounded-full border px-2 text-[10px]">active</span>}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
