import { Plus } from 'lucide-react';
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type PointerEvent as ReactPointerEvent,
} from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from '@/hooks/use-toast';
import type { StoryItem } from '@/lib/api/types';
import { cn } from '@/lib/utils';
import { useRegenerate, useStoryEdits } from '../hooks/useStoryData';
import { editorKeyAction } from '../lib/editorKeys';
import { sortByStart } from '../lib/storyContent';
import {
  GUTTER_WIDTH,
  INITIAL_PX_PER_SECOND,
  RULER_HEIGHT,
  TRACK_HEIGHT,
  ZOOM_BAR_HEIGHT,
  autoFitZoom,
  clampZoom,
  dropTarget,
  edgeDragZoom,
  followPlayheadScroll,
  formatClock,
  msToPx,
  panScroll,
  pxToMs,
  resizeEditorHeight,
  rulerTicksMs,
  scrollAreaHeight,
  seekTarget,
  splitPoint,
  storyEndMs,
  storyLengthMs,
  timelineWidth,
  trackAbove,
  trackBelow,
  trackList,
  trimPreview,
  trimToSend,
  visibleWidth,
  zoomBarGeometry,
  zoomIn,
  zoomOut,
  zoomRange,
  type Trims,
} from '../lib/timeline';
import { useStoryStore } from '../stores/storyStore';
import { ClipBlock } from './ClipBlock';
import { Playhead, useElementWidth } from './TimelineParts';
import { Toolbar } from './TrackEditorToolbar';

interface MoveState {
  itemId: string;
  grabX: number;
  grabY: number;
  x: number;
  y: number;
}

interface TrimState {
  itemId: string;
  side: 'start' | 'end';
  pointerX: number;
  atGrab: Trims;
  durationS: number;
  preview: Trims | null;
}

interface ZoomDrag {
  mode: 'pan' | 'left' | 'right';
  pointerX: number;
  scroll: number;
  pxPerSecond: number;
}

const fail = (title: string) => (error: Error) => toast({ title, description: error.message, variant: 'destructive' });

/** The multi-track timeline docked at the bottom of the Stories screen. */
export function StoryTrackEditor({ storyId, items }: { storyId: string; items: StoryItem[] }) {
  const { t } = useTranslation();
  const selectedClipId = useStoryStore((s) => s.selectedClipId);
  const setSelectedClipId = useStoryStore((s) => s.setSelectedClipId);
  const height = useStoryStore((s) => s.trackEditorHeight);
  const playingHere = useStoryStore((s) => s.isPlaying && s.playbackStoryId === storyId);
  const playbackStoryId = useStoryStore((s) => s.playbackStoryId);
  const edits = useStoryEdits(storyId);
  const regenerate = useRegenerate();

  const [areaRef, areaWidth] = useElementWidth<HTMLDivElement>();
  const [stripRef, stripWidth] = useElementWidth<HTMLDivElement>();
  const [pxPerSecond, setPxPerSecond] = useState(INITIAL_PX_PER_SECOND);
  const autoFitted = useRef(false);
  const [addedTracks, setAddedTracks] = useState<number[]>([]);
  const [move, setMove] = useState<MoveState | null>(null);
  const [trim, setTrim] = useState<TrimState | null>(null);
  const [scrollLeft, setScrollLeft] = useState(0);
  const zoomDrag = useRef<ZoomDrag | null>(null);
  const pendingScroll = useRef<number | null>(null);

  const lengthMs = storyLengthMs(items);
  const visible = visibleWidth(areaWidth);
  const range = useMemo(() => zoomRange(visible, lengthMs), [visible, lengthMs]);
  const tracks = useMemo(() => trackList(items, addedTracks), [items, addedTracks]);
  const rowOf = useMemo(() => new Map(tracks.map((t, i) => [t, i])), [tracks]);
  const timelineW = timelineWidth(lengthMs, pxPerSecond, areaWidth);
  const selected = items.find((i) => i.id === selectedClipId) ?? null;

  // The editor's story is the one the playhead belongs to.
  useEffect(() => {
    if (items.length === 0) return;
    const store = useStoryStore.getState();
    if (playbackStoryId !== storyId) store.setActiveStory(storyId, items, Math.max(0, storyEndMs(items)));
    else store.refreshActiveStory(storyId, items, Math.max(0, storyEndMs(items)));
  }, [items, storyId, playbackStoryId]);

  // Auto-fit once per editor life, as soon as the area has a width.
  useEffect(() => {
    if (autoFitted.current || !(visible > 0)) return;
    autoFitted.current = true;
    setPxPerSecond(autoFitZoom(visible, lengthMs));
  }, [visible, lengthMs]);

  useEffect(() => {
    setPxPerSecond((p) => clampZoom(p, range));
  }, [range]);

  // A zoom from the zoom bar keeps one edge of the view on its time.
  useLayoutEffect(() => {
    if (pendingScroll.current === null || !areaRef.current) return;
    areaRef.current.scrollLeft = pendingScroll.current;
    pendingScroll.current = null;
  });

  const togglePlay = useCallback(() => {
    const s = useStoryStore.getState();
    if (s.isPlaying && s.playbackStoryId === storyId) s.pause();
    else s.play(storyId, sortByStart(items));
  }, [items, storyId]);

  const split = useCallback(() => {
    if (!selected || edits.split.isPending) return;
    const point = splitPoint(useStoryStore.getState().currentTimeMs, selected);
    if (point === null) {
      toast({ title: t('screens.trackEditor.invalidSplit'), description: t('screens.trackEditor.invalidSplitDescription'), variant: 'destructive' });
      return;
    }
    edits.split.mutate(
      { itemId: selected.id, splitTimeMs: point },
      { onSuccess: () => setSelectedClipId(null), onError: fail(t('screens.trackEditor.failed.split')) },
    );
  }, [selected, edits.split, setSelectedClipId]);

  const duplicate = useCallback(() => {
    if (!selected) return;
    edits.duplicate.mutate(selected.id, { onError: fail(t('screens.trackEditor.failed.duplicate')) });
  }, [selected, edits.duplicate]);

  const remove = useCallback(() => {
    if (!selected) return;
    edits.remove.mutate(selected.id, { onSuccess: () => setSelectedClipId(null), onError: fail(t('screens.trackEditor.failed.delete')) });
  }, [selected, edits.remove, setSelectedClipId]);

  // Keys on the whole window while the editor is shown.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = editorKeyAction(event, selected !== null);
      if (!action) return;
      if (action !== 'clearSelection') event.preventDefault();
      if (action === 'togglePlay') togglePlay();
      else if (action === 'clearSelection') setSelectedClipId(null);
      else if (action === 'split') split();
      else if (action === 'duplicate') duplicate();
      else if (action === 'delete') remove();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [selected, togglePlay, split, duplicate, remove, setSelectedClipId]);

  // Follow the playhead while playing here; written straight to the scroll position, not through a render.
  useEffect(() => {
    return useStoryStore.subscribe((s) => {
      const area = areaRef.current;
      if (!area || !s.isPlaying || s.playbackStoryId !== storyId) return;
      const next = followPlayheadScroll(msToPx(s.currentTimeMs, pxPerSecond), area.scrollLeft, area.clientWidth);
      if (next !== null) area.scrollLeft = next;
    });
  }, [areaRef, storyId, pxPerSecond]);

  // Trim: the pointer is followed on the whole window.
  useEffect(() => {
    if (!trim) return;
    const onMove = (event: PointerEvent) => {
      setTrim((t) => {
        if (!t) return t;
        const delta = pxToMs(event.clientX - t.pointerX, pxPerSecond);
        return { ...t, preview: trimPreview(t.side, delta, t.durationS, t.atGrab, t.preview) };
      });
    };
    const onUp = () => {
      setTrim((cur) => {
        if (cur) {
          const send = trimToSend(cur.atGrab, cur.preview);
          if (send)
            edits.trim.mutate(
              { itemId: cur.itemId, trimStartMs: send.start, trimEndMs: send.end },
              { onError: fail(t('screens.trackEditor.failed.trim')) },
            );
        }
        return null;
      });
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    return () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
    };
    // Only the start and end of a trim attach and detach the listeners.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [trim !== null, pxPerSecond]);

  const onPressBody = useCallback(
    (item: StoryItem, event: ReactPointerEvent<HTMLDivElement>) => {
      const area = areaRef.current;
      if (!area) return;
      const block = event.currentTarget.getBoundingClientRect();
      const box = area.getBoundingClientRect();
      setMove({
        itemId: item.id,
        grabX: event.clientX - block.left,
        grabY: event.clientY - block.top,
        x: block.left - box.left + area.scrollLeft - GUTTER_WIDTH,
        y: block.top - box.top + area.scrollTop - RULER_HEIGHT,
      });
    },
    [areaRef],
  );

  const onPressHandle = useCallback(
    (item: StoryItem, side: 'start' | 'end', event: ReactPointerEvent<HTMLDivElement>) => {
      setSelectedClipId(item.id);
      setTrim({
        itemId: item.id,
        side,
        pointerX: event.clientX,
        atGrab: { start: item.trim_start_ms ?? 0, end: item.trim_end_ms ?? 0 },
        durationS: item.duration,
        preview: null,
      });
    },
    [setSelectedClipId],
  );

  const moveRef = useRef(move);
  moveRef.current = move;
  const trimRef = useRef(trim);
  trimRef.current = trim;

  const onSelect = useCallback(
    (item: StoryItem) => {
      if (moveRef.current || trimRef.current) return;
      setSelectedClipId(item.id);
    },
    [setSelectedClipId],
  );

  const onAreaPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const area = areaRef.current;
    if (!move || !area) return;
    const box = area.getBoundingClientRect();
    setMove({
      ...move,
      x: Math.max(0, event.clientX - box.left + area.scrollLeft - move.grabX - GUTTER_WIDTH),
      y: event.clientY - box.top + area.scrollTop - move.grabY - RULER_HEIGHT,
    });
  };

  const dropMove = () => {
    if (!move) return;
    const item = items.find((i) => i.id === move.itemId);
    setMove(null);
    if (!item) return;
    const target = dropTarget(move.x, move.y, pxPerSecond, tracks);
    if (target.startTimeMs !== item.start_time_ms || target.track !== item.track) {
      edits.move.mutate(
        { itemId: item.id, startTimeMs: target.startTimeMs, track: target.track },
        { onError: fail(t('screens.trackEditor.failed.move')) },
      );
    }
  };

  const seekAt = (event: React.MouseEvent) => {
    const area = areaRef.current;
    if (!area || move || trim) return;
    const box = area.getBoundingClientRect();
    useStoryStore.getState().seek(seekTarget(event.clientX, box.left, area.scrollLeft, pxPerSecond));
    setSelectedClipId(null);
  };

  // Height: dragging the top strip up makes the editor taller.
  const startHeightDrag = (event: ReactPointerEvent) => {
    event.preventDefault();
    const grabY = event.clientY;
    const atGrab = useStoryStore.getState().trackEditorHeight;
    const onMove = (e: PointerEvent) => useStoryStore.getState().setTrackEditorHeight(resizeEditorHeight(atGrab, grabY, e.clientY));
    const onUp = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
  };

  // Zoom bar: listeners stay attached and act only while a drag is recorded.
  const zoomState = useRef({ areaWidth, stripWidth, lengthMs, range, timelineW });
  zoomState.current = { areaWidth, stripWidth, lengthMs, range, timelineW };
  useEffect(() => {
    const onMove = (event: PointerEvent) => {
      const drag = zoomDrag.current;
      const area = areaRef.current;
      if (!drag || !area) return;
      const z = zoomState.current;
      const dx = event.clientX - drag.pointerX;
      if (drag.mode === 'pan') {
        const geo = zoomBarGeometry(z.areaWidth, z.timelineW, z.stripWidth, drag.scroll);
        const next = panScroll(drag.scroll, dx, geo.travel, geo.maxScroll);
        if (next !== null) area.scrollLeft = next;
        return;
      }
      const result = edgeDragZoom({
        side: drag.mode,
        dx,
        areaWidth: z.areaWidth,
        stripWidth: z.stripWidth,
        lengthMs: z.lengthMs,
        pxPerSecondAtGrab: drag.pxPerSecond,
        scrollAtGrab: drag.scroll,
        range: z.range,
      });
      if (!result) return;
      pendingScroll.current = result.scroll;
      setPxPerSecond(result.pxPerSecond);
    };
    const onUp = () => {
      zoomDrag.current = null;
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    return () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
    };
  }, [areaRef]);

  const startZoomDrag = (mode: ZoomDrag['mode'], event: ReactPointerEvent) => {
    event.preventDefault();
    event.stopPropagation();
    zoomDrag.current = { mode, pointerX: event.clientX, scroll: areaRef.current?.scrollLeft ?? 0, pxPerSecond };
  };

  if (items.length === 0) return null;

  const bar = zoomBarGeometry(areaWidth, timelineW, stripWidth, scrollLeft);
  const canPan = timelineW > areaWidth;
  const ticks = rulerTicksMs(lengthMs, pxPerSecond);
  const bodyHeight = tracks.length * TRACK_HEIGHT;

  return (
    <div
      // Opaque: the clips of the list scroll under it and must not show through the ruler and tracks.
      className="fixed bottom-0 left-20 right-0 z-40 flex flex-col border-t bg-background"
      style={{ height }}
      data-testid="story-track-editor"
    >
      <div
        role="separator"
        aria-label={t('screens.trackEditor.resize')}
        aria-orientation="horizontal"
        className="absolute inset-x-0 top-0 z-30 h-2 cursor-ns-resize"
        onPointerDown={startHeightDrag}
        data-testid="editor-resize"
      />
      <Toolbar
        storyId={storyId}
        lengthMs={lengthMs}
        playingHere={playingHere}
        selected={selected}
        onTogglePlay={togglePlay}
        onSplit={split}
        onDuplicate={duplicate}
        onDelete={remove}
        onRegenerate={() =>
          selected && regenerate.mutate(selected.generation_id, { onError: fail(t('screens.trackEditor.failed.regenerate')) })
        }
        onVolume={(volume) =>
          selected && edits.volume.mutate({ itemId: selected.id, volume }, { onError: fail(t('screens.trackEditor.failed.volume')) })
        }
        onVersion={(versionId) =>
          selected && edits.version.mutate({ itemId: selected.id, versionId }, { onError: fail(t('screens.trackEditor.failed.version')) })
        }
        onZoomIn={() => setPxPerSecond((p) => zoomIn(p, range))}
        onZoomOut={() => setPxPerSecond((p) => zoomOut(p, range))}
      />
      <div
        ref={areaRef}
        className="relative overflow-auto"
        style={{ height: scrollAreaHeight(height) }}
        onScroll={(e) => setScrollLeft(e.currentTarget.scrollLeft)}
        onPointerMove={onAreaPointerMove}
        onPointerUp={dropMove}
        onPointerLeave={dropMove}
        data-testid="timeline-area"
      >
        <div className="relative" style={{ width: timelineW + GUTTER_WIDTH, height: RULER_HEIGHT + bodyHeight }}>
          <div className="sticky top-0 z-30 flex bg-background" style={{ height: RULER_HEIGHT }}>
            <div className="sticky left-0 z-10 shrink-0 bg-background" style={{ width: GUTTER_WIDTH }} />
            <div
              role="presentation"
              aria-label={t('screens.trackEditor.seek')}
              className="relative cursor-pointer border-b"
              style={{ width: timelineW }}
              onClick={seekAt}
              data-testid="ruler"
            >
              {ticks.map((t) => (
                <div key={t} className="absolute bottom-0 flex items-end" style={{ left: msToPx(t, pxPerSecond) }}>
                  <div className="h-2 w-px bg-muted-foreground/60" />
                  <span className="ml-1 text-[10px] leading-none text-muted-foreground">{formatClock(t)}</span>
                </div>
              ))}
            </div>
          </div>
          <div className="relative" style={{ height: bodyHeight }}>
            {tracks.map((track, i) => (
              <div
                key={track}
                className={cn('absolute inset-x-0 flex', i % 2 === 1 && 'bg-muted/30')}
                style={{ top: i * TRACK_HEIGHT, height: TRACK_HEIGHT }}
                data-testid="track-row"
                data-track={track}
              >
                <div
                  className="sticky left-0 z-20 flex shrink-0 items-center justify-center border-r bg-background text-xs tabular-nums text-muted-foreground"
                  style={{ width: GUTTER_WIDTH }}
                >
                  {track}
                  {i === 0 && (
                    <button
                      type="button"
                      aria-label={t('screens.trackEditor.addTrackAbove')}
                      className="absolute inset-x-0 top-0 flex h-3 items-center justify-center opacity-0 hover:bg-muted hover:opacity-100 focus-visible:opacity-100"
                      onClick={() => setAddedTracks((a) => [...a, trackAbove(tracks)])}
                    >
                      <Plus className="h-2.5 w-2.5" />
                    </button>
                  )}
                  {i === tracks.length - 1 && (
                    <button
                      type="button"
                      aria-label={t('screens.trackEditor.addTrackBelow')}
                      className="absolute inset-x-0 bottom-0 flex h-3 items-center justify-center opacity-0 hover:bg-muted hover:opacity-100 focus-visible:opacity-100"
                      onClick={() => setAddedTracks((a) => [...a, trackBelow(tracks)])}
                    >
                      <Plus className="h-2.5 w-2.5" />
                    </button>
                  )}
                </div>
              </div>
            ))}
            <div
              role="presentation"
              aria-label={t('screens.trackEditor.seek')}
              className="absolute top-0"
              style={{ left: GUTTER_WIDTH, width: timelineW, height: bodyHeight }}
              onClick={seekAt}
              data-testid="timeline"
            >
              {items.map((item) => (
                <ClipBlock
                  key={item.id}
                  item={item}
                  row={rowOf.get(item.track) ?? 0}
                  pxPerSecond={pxPerSecond}
                  selected={item.id === selectedClipId}
                  preview={trim?.itemId === item.id ? trim.preview : null}
                  trimming={trim?.itemId === item.id}
                  dragPosition={move?.itemId === item.id ? { x: move.x, y: move.y } : null}
                  onPressBody={onPressBody}
                  onPressHandle={onPressHandle}
                  onSelect={onSelect}
                />
              ))}
              <Playhead pxPerSecond={pxPerSecond} height={bodyHeight} />
            </div>
          </div>
        </div>
      </div>
      <div className="flex shrink-0" style={{ height: ZOOM_BAR_HEIGHT }}>
        <div className="shrink-0" style={{ width: GUTTER_WIDTH }} />
        <div ref={stripRef} className="relative flex-1" data-testid="zoom-strip">
          <div
            className={cn('absolute inset-y-0.5 rounded-full bg-muted-foreground/30', canPan ? 'cursor-grab' : 'cursor-default')}
            style={{ left: bar.thumbLeft, width: bar.thumbWidth }}
            onPointerDown={(e) => canPan && startZoomDrag('pan', e)}
            data-testid="zoom-thumb"
          >
            {(['left', 'right'] as const).map((side) => (
              <div
                key={side}
                role="slider"
                aria-label={side === 'left' ? t('screens.trackEditor.zoomLeft') : t('screens.trackEditor.zoomRight')}
                aria-valuenow={Math.round(pxPerSecond)}
                aria-valuemin={Math.round(range.min)}
                aria-valuemax={Math.round(range.max)}
                tabIndex={-1}
                className={cn('absolute inset-y-0 w-1.5 cursor-ew-resize rounded-full bg-muted-foreground/60', side === 'left' ? 'left-0' : 'right-0')}
                onPointerDown={(e) => startZoomDrag(side, e)}
              />
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}
