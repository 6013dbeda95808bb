import type { StoryItem } from '@/lib/api/types';
import { EDITOR_MAX_HEIGHT, EDITOR_MIN_HEIGHT } from './editorHeight';

// Geometry of the story timeline. Kept free of React so every formula the editor
// draws with can be checked on its own.

export const TRACK_HEIGHT = 48;
export const CLIP_HEIGHT = TRACK_HEIGHT - 4;
export const RULER_HEIGHT = 24;
export const ZOOM_BAR_HEIGHT = 16;
export const GUTTER_WIDTH = 64;
export const MIN_VISIBLE_SPAN_S = 10;
export const AUTO_FIT_SPAN_LIMIT_S = 60;
export const INITIAL_PX_PER_SECOND = 50;
export const DEFAULT_TRACKS: readonly number[] = [1, 0, -1];
export const TOOLBAR_ALLOWANCE = 40;
export const TIMELINE_TAIL = 200;
export const SHORTEST_STORY_MS = 10_000;
export const ZOOM_STEP = 1.5;
export const THUMB_MIN_DRAWN = 24;
export const THUMB_MIN_ZOOMING = 30;
export const MIN_TRIMMED_CLIP_MS = 100;
export const FALLBACK_ZOOM_RANGE: ZoomRange = { min: 10, max: 200 };

export interface ZoomRange {
  min: number;
  max: number;
}

type Timed = Pick<StoryItem, 'start_time_ms' | 'duration' | 'trim_start_ms' | 'trim_end_ms'>;

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

/** Length a clip actually plays for; absent trims count as none. */
export function effectiveLengthMs(item: Omit<Timed, 'start_time_ms'>): number {
  return item.duration * 1000 - (item.trim_start_ms ?? 0) - (item.trim_end_ms ?? 0);
}

/** Where the last clip ends (0 for no clips); what playback treats as the story's end. */
export function storyEndMs(items: readonly Timed[]): number {
  let end = 0;
  for (const item of items) end = Math.max(end, item.start_time_ms + effectiveLengthMs(item));
  return end;
}

/** Length the timeline shows: never shorter than the shortest story. */
export function storyLengthMs(items: readonly Timed[]): number {
  return Math.max(SHORTEST_STORY_MS, storyEndMs(items));
}

export function visibleWidth(areaWidth: number): number {
  return Math.max(0, areaWidth - GUTTER_WIDTH);
}

export function msToPx(ms: number, pxPerSecond: number): number {
  return (ms / 1000) * pxPerSecond;
}

export function pxToMs(px: number, pxPerSecond: number): number {
  return pxPerSecond > 0 ? (px / pxPerSecond) * 1000 : 0;
}

/** Zoomed all the way out the whole story fits; zoomed in, 10 s fill the view. */
export function zoomRange(visible: number, lengthMs: number): ZoomRange {
  if (!(visible > 0) || !(lengthMs > 0)) return { ...FALLBACK_ZOOM_RANGE };
  const min = visible / (lengthMs / 1000);
  return { min, max: Math.max(visible / MIN_VISIBLE_SPAN_S, min) };
}

export function clampZoom(pxPerSecond: number, range: ZoomRange): number {
  return clamp(pxPerSecond, range.min, range.max);
}

/** First zoom: the whole story, but never more than a minute nor less than 10 s across. */
export function autoFitZoom(visible: number, lengthMs: number): number {
  return visible / Math.min(AUTO_FIT_SPAN_LIMIT_S, Math.max(lengthMs / 1000, MIN_VISIBLE_SPAN_S));
}

export function zoomIn(pxPerSecond: number, range: ZoomRange): number {
  return Math.min(pxPerSecond * ZOOM_STEP, range.max);
}

export function zoomOut(pxPerSecond: number, range: ZoomRange): number {
  return Math.max(pxPerSecond / ZOOM_STEP, range.min);
}

/** Scrollable width of the timeline (without the gutter): the story plus a tail, at least the area. */
export function timelineWidth(lengthMs: number, pxPerSecond: number, areaWidth: number): number {
  return Math.max(msToPx(lengthMs, pxPerSecond) + TIMELINE_TAIL, areaWidth);
}

/** Rows from the highest track number to the lowest; the default tracks are always present. */
export function trackList(items: readonly Pick<StoryItem, 'track'>[], added: readonly number[] = []): number[] {
  const set = new Set<number>(DEFAULT_TRACKS);
  for (const item of items) set.add(item.track);
  for (const t of added) set.add(t);
  return [...set].sort((a, b) => b - a);
}

export function trackAbove(tracks: readonly number[]): number {
  return Math.max(...tracks) + 1;
}

export function trackBelow(tracks: readonly number[]): number {
  return Math.min(...tracks) - 1;
}

/** Ruler tick spacing in seconds for a zoom level. */
export function rulerStepSeconds(pxPerSecond: number): number {
  if (pxPerSecond > 100) return 1;
  if (pxPerSecond > 50) return 2;
  if (pxPerSecond < 20) return 10;
  return 5;
}

/** Tick times (ms) from 0 to one step past the story's end, inclusive. */
export function rulerTicksMs(lengthMs: number, pxPerSecond: number): number[] {
  const stepMs = rulerStepSeconds(pxPerSecond) * 1000;
  const ticks: number[] = [];
  for (let t = 0; t <= lengthMs + stepMs; t += stepMs) ticks.push(t);
  return ticks;
}

/** Minutes, a colon and two-digit seconds; whole seconds rounded down. */
export function formatClock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return `${minutes}:${String(seconds).padStart(2, '0')}`;
}

export interface ZoomBarGeometry {
  thumbWidth: number;
  thumbLeft: number;
  travel: number;
  maxScroll: number;
}

export function zoomBarGeometry(
  areaWidth: number,
  timelineW: number,
  stripWidth: number,
  scroll: number,
): ZoomBarGeometry {
  const fraction = timelineW === 0 ? 1 : Math.min(1, areaWidth / timelineW);
  const thumbWidth = Math.max(THUMB_MIN_DRAWN, fraction * stripWidth);
  const travel = Math.max(0, stripWidth - thumbWidth);
  const maxScroll = Math.max(0, timelineW - areaWidth);
  const thumbLeft = travel === 0 || maxScroll === 0 ? 0 : (scroll / maxScroll) * travel;
  return { thumbWidth, thumbLeft, travel, maxScroll };
}

/** Scroll position while the thumb's middle is dragged; null when there is nowhere to pan. */
export function panScroll(scrollAtGrab: number, dx: number, travel: number, maxScroll: number): number | null {
  if (travel === 0) return null;
  return clamp(scrollAtGrab + (dx / travel) * maxScroll, 0, maxScroll);
}

export interface EdgeDragInput {
  side: 'left' | 'right';
  dx: number;
  areaWidth: number;
  stripWidth: number;
  lengthMs: number;
  pxPerSecondAtGrab: number;
  scrollAtGrab: number;
  range: ZoomRange;
}

/**
 * Zoom and scroll while one end of the thumb is dragged. The opposite edge of the view stays on
 * the time it showed when the drag began. Null while a width is not yet known.
 */
export function edgeDragZoom(input: EdgeDragInput): { pxPerSecond: number; scroll: number } | null {
  const { side, dx, areaWidth: W, stripWidth: S, lengthMs, pxPerSecondAtGrab: P0, scrollAtGrab, range } = input;
  if (!(W > 0) || !(S > 0) || !(lengthMs > 0)) return null;
  const thumbAtGrab = clamp((W / (msToPx(lengthMs, P0) + TIMELINE_TAIL)) * S, THUMB_MIN_ZOOMING, S);
  const thumb = clamp(thumbAtGrab + (side === 'right' ? dx : -dx), THUMB_MIN_ZOOMING, S);
  const pxPerSecond = clamp(((W / thumb) * S - TIMELINE_TAIL) / (lengthMs / 1000), range.min, range.max);
  if (side === 'right') {
    const leftMs = pxToMs(scrollAtGrab, P0);
    return { pxPerSecond, scroll: Math.max(0, msToPx(leftMs, pxPerSecond)) };
  }
  const rightMs = pxToMs(scrollAtGrab + W, P0);
  return { pxPerSecond, scroll: Math.max(0, msToPx(rightMs, pxPerSecond) - W) };
}

/** Editor height after dragging the handle from grabY to pointerY; dragging up makes it taller. */
export function resizeEditorHeight(heightAtGrab: number, grabY: number, pointerY: number): number {
  return clamp(heightAtGrab + (grabY - pointerY), EDITOR_MIN_HEIGHT, EDITOR_MAX_HEIGHT);
}

/** Height of the scrolling track area inside an editor of the given height. */
export function scrollAreaHeight(editorHeight: number): number {
  return editorHeight - TOOLBAR_ALLOWANCE - ZOOM_BAR_HEIGHT;
}

/** Timeline x (past the gutter) of a pointer in the scroll area. */
export function pointerToTimelineX(pointerX: number, areaLeft: number, scrollLeft: number): number {
  return pointerX - areaLeft + scrollLeft - GUTTER_WIDTH;
}

export function seekTarget(pointerX: number, areaLeft: number, scrollLeft: number, pxPerSecond: number): number {
  return Math.max(0, pxToMs(pointerToTimelineX(pointerX, areaLeft, scrollLeft), pxPerSecond));
}

/** Where a dragged clip lands: no snapping, never before zero, on the row under it (clamped to the rows). */
export function dropTarget(
  x: number,
  y: number,
  pxPerSecond: number,
  tracks: readonly number[],
): { startTimeMs: number; track: number } {
  const startTimeMs = Math.max(0, Math.round(pxToMs(x, pxPerSecond)));
  const row = clamp(Math.floor(y / TRACK_HEIGHT), 0, Math.max(0, tracks.length - 1));
  return { startTimeMs, track: tracks[row] ?? 0 };
}

export interface Trims {
  start: number;
  end: number;
}

/**
 * Trims while a handle is dragged by deltaMs. Each side stops short of leaving 100 ms or less;
 * when the result would still not fit, the previous preview stays.
 */
export function trimPreview(
  side: 'start' | 'end',
  deltaMs: number,
  durationS: number,
  atGrab: Trims,
  previous: Trims | null,
): Trims | null {
  const full = durationS * 1000;
  const next: Trims =
    side === 'start'
      ? { start: Math.round(clamp(atGrab.start + deltaMs, 0, full - atGrab.end - MIN_TRIMMED_CLIP_MS)), end: atGrab.end }
      : { start: atGrab.start, end: Math.round(clamp(atGrab.end - deltaMs, 0, full - atGrab.start - MIN_TRIMMED_CLIP_MS)) };
  return next.start + next.end < full - MIN_TRIMMED_CLIP_MS ? next : previous;
}

/** The trims to send on release, or null when nothing changed. */
export function trimToSend(atGrab: Trims, preview: Trims | null): Trims | null {
  const final = preview ? { start: Math.round(preview.start), end: Math.round(preview.end) } : atGrab;
  return final.start !== atGrab.start || final.end !== atGrab.end ? final : null;
}

/** Split offset from the clip's start, or null when the playhead is not strictly inside the clip. */
export function splitPoint(currentTimeMs: number, item: Timed): number | null {
  const point = Math.round(currentTimeMs - item.start_time_ms);
  return point <= 0 || point >= effectiveLengthMs(item) ? null : point;
}

/** New scroll position that keeps the playhead at mid-view once it passes the middle; never scrolls back. */
export function followPlayheadScroll(playheadX: number, scrollLeft: number, areaWidth: number): number | null {
  const half = areaWidth / 2;
  return playheadX > scrollLeft + half ? playheadX - half : null;
}

export interface WaveformGeometry {
  width: number;
  offset: number;
  drawn: boolean;
}

/** The waveform spans the untrimmed audio and slides under the block so the trimmed part is hidden. */
export function waveformGeometry(blockWidth: number, item: Omit<Timed, 'start_time_ms'>): WaveformGeometry {
  const fullMs = item.duration * 1000;
  const effective = effectiveLengthMs(item);
  const width = effective > 0 ? (blockWidth / effective) * fullMs : blockWidth;
  const offset = fullMs > 0 ? ((item.trim_start_ms ?? 0) / fullMs) * width : 0;
  return { width, offset, drawn: width >= 20 };
}
