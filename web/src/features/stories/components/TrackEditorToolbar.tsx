import { Check, Copy, Pause, Play, RotateCcw, Scissors, Square, Trash2, Volume2, VolumeX, ZoomIn, ZoomOut } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
  Popover,
  PopoverContent,
  PopoverTrigger,
  Slider,
} from '@/components/ui';
import type { StoryItem } from '@/lib/api/types';
import { cn } from '@/lib/utils';
import { currentVersion, isImported } from '../lib/storyContent';
import { formatClock } from '../lib/timeline';
import { useStoryStore } from '../stores/storyStore';

function PlayClock({ lengthMs }: { lengthMs: number }) {
  const current = useStoryStore((s) => Math.floor(s.currentTimeMs / 1000));
  return (
    <span className="font-mono text-xs tabular-nums text-muted-foreground" data-testid="editor-time">
      {formatClock(current * 1000)} / {formatClock(lengthMs)}
    </span>
  );
}

function ToolButton({ label, title, onClick, disabled, children }: {
  label: string;
  title?: string;
  onClick: () => void;
  disabled?: boolean;
  children: React.ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={title}
      disabled={disabled}
      onClick={onClick}
      className="inline-flex h-7 w-7 items-center justify-center rounded-md hover:bg-muted disabled:pointer-events-none disabled:opacity-40 [&_svg]:h-4 [&_svg]:w-4"
    >
      {children}
    </button>
  );
}

/** The editor's tool row: transport, clip actions for the selected clip, zoom. */
export function Toolbar(props: {
  storyId: string;
  lengthMs: number;
  playingHere: boolean;
  selected: StoryItem | null;
  onTogglePlay: () => void;
  onSplit: () => void;
  onDuplicate: () => void;
  onDelete: () => void;
  onRegenerate: () => void;
  onVolume: (volume: number) => void;
  onVersion: (versionId: string) => void;
  onZoomIn: () => void;
  onZoomOut: () => void;
}) {
  const { t } = useTranslation();
  const { selected, playingHere } = props;
  const versions = selected?.versions ?? [];
  return (
    <div className="flex h-10 shrink-0 items-center gap-2 border-b px-3 pt-1" data-testid="editor-toolbar">
      <ToolButton label={playingHere ? t('screens.trackEditor.pause') : t('screens.trackEditor.play')} title={t('screens.trackEditor.playPauseTitle')} onClick={props.onTogglePlay}>
        {playingHere ? <Pause /> : <Play />}
      </ToolButton>
      <ToolButton label={t('screens.trackEditor.stop')} onClick={() => useStoryStore.getState().stop()} disabled={!playingHere}>
        <Square />
      </ToolButton>
      <PlayClock lengthMs={props.lengthMs} />
      <div className="flex flex-1 items-center justify-center gap-1">
        {selected && (
          <>
            <ToolButton label={t('screens.trackEditor.split')} title={t('screens.trackEditor.splitTitle')} onClick={props.onSplit}>
              <Scissors />
            </ToolButton>
            <ToolButton label={t('screens.trackEditor.duplicate')} title={t('screens.trackEditor.duplicateTitle')} onClick={props.onDuplicate}>
              <Copy />
            </ToolButton>
            <VolumeControl key={selected.id} item={selected} onCommit={props.onVolume} />
            <ToolButton label={t('screens.trackEditor.delete')} title={t('screens.trackEditor.deleteTitle')} onClick={props.onDelete}>
              <Trash2 />
            </ToolButton>
            {!isImported(selected) && (
              <ToolButton label={t('screens.trackEditor.regenerate')} title={t('screens.trackEditor.regenerate')} onClick={props.onRegenerate}>
                <RotateCcw />
              </ToolButton>
            )}
            {versions.length > 1 && (
              <>
                <div className="mx-1 h-5 w-px bg-border" />
                <TakeMenu item={selected} onChoose={props.onVersion} />
              </>
            )}
          </>
        )}
      </div>
      <span className="text-xs text-muted-foreground">{t('screens.trackEditor.zoom')}</span>
      <ToolButton label={t('screens.trackEditor.zoomOut')} onClick={props.onZoomOut}>
        <ZoomOut />
      </ToolButton>
      <ToolButton label={t('screens.trackEditor.zoomIn')} onClick={props.onZoomIn}>
        <ZoomIn />
      </ToolButton>
    </div>
  );
}

function VolumeControl({ item, onCommit }: { item: StoryItem; onCommit: (volume: number) => void }) {
  const { t } = useTranslation();
  const volume = typeof item.volume === 'number' && Number.isFinite(item.volume) ? item.volume : 1;
  const [shown, setShown] = useState(Math.round(volume * 100));
  useEffect(() => setShown(Math.round(volume * 100)), [volume, item.id]);
  return (
    <Popover>
      <PopoverTrigger asChild>
        <button
          type="button"
          aria-label={t('screens.trackEditor.adjustVolume')}
          title={t('screens.trackEditor.volumeTitle', { percent: shown })}
          className="inline-flex h-7 w-7 items-center justify-center rounded-md hover:bg-muted [&_svg]:h-4 [&_svg]:w-4"
        >
          {shown === 0 ? <VolumeX /> : <Volume2 />}
        </button>
      </PopoverTrigger>
      <PopoverContent className="w-56 space-y-3" side="top">
        <div className="flex items-center justify-between text-sm">
          <span className="font-medium">{t('screens.trackEditor.volume')}</span>
          <span className="tabular-nums text-muted-foreground">{shown}%</span>
        </div>
        <Slider
          aria-label={t('screens.trackEditor.clipVolume')}
          min={0}
          max={200}
          step={1}
          value={[shown]}
          onValueChange={([v]) => setShown(v)}
          onValueCommit={([v]) => onCommit(v / 100)}
        />
        <div className="flex justify-between text-[10px] text-muted-foreground">
          <span>0%</span>
          <span>100%</span>
          <span>200%</span>
        </div>
      </PopoverContent>
    </Popover>
  );
}

function TakeMenu({ item, onChoose }: { item: StoryItem; onChoose: (versionId: string) => void }) {
  const { t } = useTranslation();
  const current = currentVersion(item);
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <button
          type="button"
          title={t('screens.trackEditor.changeTake')}
          className="inline-flex h-7 items-center gap-1 rounded-md border px-2 text-xs hover:bg-muted"
        >
          <span className="max-w-[80px] truncate">{current?.label ?? 'default'}</span>
        </button>
      </DropdownMenuTrigger>
      <DropdownMenuContent className="min-w-[160px]" side="top">
        {(item.versions ?? []).map((v) => (
          <DropdownMenuItem key={v.id} onSelect={() => onChoose(v.id)}>
            <Check className={cn('h-4 w-4', v.id === current?.id ? 'opacity-100' : 'opacity-0')} />
            <span className="flex-1">{v.label}</span>
            {v.effects_chain && v.effects_chain.length > 0 && (
              <span className="text-xs text-muted-foreground">{v.effects_chain.length} fx</span>
            )}
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
