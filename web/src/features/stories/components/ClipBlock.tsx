import { memo, useEffect, useMemo, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { apiClient } from '@/lib/api/client';
import type { StoryItem } from '@/lib/api/types';
import { cn } from '@/lib/utils';
import { isImported } from '../lib/storyContent';
import { CLIP_HEIGHT, TRACK_HEIGHT, effectiveLengthMs, msToPx, waveformGeometry, type Trims } from '../lib/timeline';
import { loadPeaks, visibleBars, waveformPath } from '../lib/waveformPeaks';

const WAVE_HEIGHT = 28;

/**
 * The clip's untrimmed audio as bars, slid under the block so that only the audible part shows. One vector path
 * per clip, painted with the track: a live canvas per clip becomes a layer of its own (with two hundred of them
 * the moving playhead made every frame re-sort the page's layers), and a canvas turned into a picture cost a
 * canvas, an image encoding and a decoding per clip each time a story opened.
 */
const ClipWaveform = memo(function ClipWaveform({
  url,
  blockWidth,
  fullWidth,
  offset,
}: {
  url: string;
  blockWidth: number;
  fullWidth: number;
  offset: number;
}) {
  const [peaks, setPeaks] = useState<Float32Array | null>(null);

  useEffect(() => {
    let live = true;
    setPeaks(null);
    loadPeaks(url).then(
      (p) => live && setPeaks(p),
      () => {
        // A waveform that cannot load leaves the block plain.
      },
    );
    return () => {
      live = false;
    };
  }, [url]);

  const path = useMemo(
    () => (peaks ? waveformPath(visibleBars(peaks, fullWidth, offset, blockWidth, WAVE_HEIGHT), WAVE_HEIGHT) : ''),
    [peaks, blockWidth, fullWidth, offset],
  );

  if (!path) return null;
  const width = Math.max(1, Math.ceil(blockWidth));
  return (
    <svg
      width={width}
      height={WAVE_HEIGHT}
      viewBox={`0 0 ${width} ${WAVE_HEIGHT}`}
      aria-hidden
      className="pointer-events-none block max-w-none text-accent-foreground opacity-60"
      data-testid="clip-waveform"
    >
      <path d={path} fill="currentColor" />
    </svg>
  );
});

export interface ClipBlockProps {
  item: StoryItem;
  row: number;
  pxPerSecond: number;
  selected: boolean;
  /** Trims being previewed while a handle is dragged. */
  preview: Trims | null;
  trimming: boolean;
  /** Where the block is while it is dragged (timeline coordinates), else null. */
  dragPosition: { x: number; y: number } | null;
  onPressBody: (item: StoryItem, event: ReactPointerEvent<HTMLDivElement>) => void;
  onPressHandle: (item: StoryItem, side: 'start' | 'end', event: ReactPointerEvent<HTMLDivElement>) => void;
  onSelect: (item: StoryItem) => void;
}

/** One clip on its track. Memoised: the playhead moves every frame and must not redraw the clips. */
export const ClipBlock = memo(function ClipBlock({
  item,
  row,
  pxPerSecond,
  selected,
  preview,
  trimming,
  dragPosition,
  onPressBody,
  onPressHandle,
  onSelect,
}: ClipBlockProps) {
  const shown = preview ? { ...item, trim_start_ms: preview.start, trim_end_ms: preview.end } : item;
  const width = Math.max(0, msToPx(effectiveLengthMs(shown), pxPerSecond));
  const left = dragPosition ? dragPosition.x : msToPx(item.start_time_ms, pxPerSecond);
  const top = dragPosition ? dragPosition.y : row * TRACK_HEIGHT + (TRACK_HEIGHT - CLIP_HEIGHT) / 2;
  const wave = waveformGeometry(width, shown);
  const url = item.version_id ? apiClient.getVersionAudioUrl(item.version_id) : apiClient.getAudioUrl(item.generation_id);
  const title = isImported(item) ? item.text : item.profile_name;

  return (
    <div
      role="button"
      tabIndex={-1}
      aria-label={title}
      aria-pressed={selected}
      data-testid="clip-block"
      data-item-id={item.id}
      className={cn(
        'absolute flex cursor-grab select-none flex-col overflow-hidden rounded-md border bg-accent/70 text-accent-foreground',
        selected && 'ring-2 ring-primary',
        trimming && 'ring-2 ring-accent',
        dragPosition && 'z-20 cursor-grabbing opacity-80 shadow-lg',
      )}
      style={{ left, top, width, height: CLIP_HEIGHT }}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        onPressBody(item, e);
      }}
      onClick={(e) => {
        e.stopPropagation();
        onSelect(item);
      }}
    >
      <div className="truncate px-1.5 pt-0.5 text-[11px] font-medium leading-4">{title}</div>
      <div className="relative min-h-0 flex-1 overflow-hidden">
        {wave.drawn && <ClipWaveform url={url} blockWidth={width} fullWidth={wave.width} offset={wave.offset} />}
      </div>
      {selected && (
        <>
          <div
            role="button"
            aria-label="Trim start"
            data-testid="trim-start"
            className="absolute inset-y-0 left-0 w-2 cursor-ew-resize bg-primary/60 hover:bg-primary"
            onPointerDown={(e) => {
              e.stopPropagation();
              onPressHandle(item, 'start', e);
            }}
            onClick={(e) => e.stopPropagation()}
          />
          <div
            role="button"
            aria-label="Trim end"
            data-testid="trim-end"
            className="absolute inset-y-0 right-0 w-2 cursor-ew-resize bg-primary/60 hover:bg-primary"
            onPointerDown={(e) => {
              e.stopPropagation();
              onPressHandle(item, 'end', e);
            }}
            onClick={(e) => e.stopPropagation()}
          />
        </>
      )}
    </div>
  );
});
