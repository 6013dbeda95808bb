// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  autoFitZoom,
  dropTarget,
  edgeDragZoom,
  effectiveLengthMs,
  followPlayheadScroll,
  formatClock,
  msToPx,
  panScroll,
  pxToMs,
  resizeEditorHeight,
  rulerStepSeconds,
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
  waveformGeometry,
  zoomBarGeometry,
  zoomIn,
  zoomOut,
  zoomRange,
} from './timeline';

const clip = (start: number, durationS: number, trimStart?: number, trimEnd?: number, track = 0) => ({
  start_time_ms: start,
  duration: durationS,
  trim_start_ms: trimStart,
  trim_end_ms: trimEnd,
  track,
});

describe('story length', () => {
  it.each([
    ['no clips', [], 0, 10_000],
    ['clips ending at 4 s', [clip(0, 2), clip(2000, 2)], 4000, 10_000],
    ['trims shorten the end', [clip(40_000, 10, 2000, 3000)], 45_000, 45_000],
    ['latest end wins, not latest start', [clip(0, 30), clip(5000, 2)], 30_000, 30_000],
  ])('%s', (_name, items, end, length) => {
    expect(storyEndMs(items)).toBe(end);
    expect(storyLengthMs(items)).toBe(length);
  });

  it('counts absent trims as none', () => {
    expect(effectiveLengthMs({ duration: 3, trim_start_ms: undefined, trim_end_ms: 500 })).toBe(2500);
  });
});

describe('zoom', () => {
  it('px and ms convert both ways', () => {
    expect(msToPx(2500, 40)).toBe(100);
    expect(pxToMs(100, 40)).toBe(2500);
    expect(pxToMs(100, 0)).toBe(0);
  });

  it('a 4 s story in a 964 px area cannot zoom away from V / 10', () => {
    const V = visibleWidth(964);
    const range = zoomRange(V, storyLengthMs([clip(0, 4)]));
    expect(range).toEqual({ min: 90, max: 90 });
    const p = autoFitZoom(V, 10_000);
    expect(p).toBe(90);
    expect(zoomIn(p, range)).toBe(90);
    expect(zoomOut(p, range)).toBe(90);
  });

  it.each([
    [45_000, 20, 20, 90],
    [300_000, 15, 3, 90],
    [5_000, 90, 90, 90],
  ])('a %i ms story in a 900 px view opens at %i px/s, range %i..%i', (length, fit, min, max) => {
    expect(autoFitZoom(900, length)).toBeCloseTo(fit);
    const range = zoomRange(900, Math.max(10_000, length));
    expect(range.min).toBeCloseTo(min);
    expect(range.max).toBeCloseTo(max);
  });

  it('zoom steps by 1.5 and stops at the range ends', () => {
    const range = { min: 3, max: 90 };
    expect(zoomIn(15, range)).toBeCloseTo(22.5);
    expect(zoomIn(80, range)).toBe(90);
    expect(zoomOut(15, range)).toBeCloseTo(10);
    expect(zoomOut(4, range)).toBe(3);
  });

  it.each([
    [0, 10_000],
    [900, 0],
    [-5, 10_000],
  ])('falls back to 10..200 for view %i and length %i', (V, L) => {
    expect(zoomRange(V, L)).toEqual({ min: 10, max: 200 });
  });

  it('no visible width before the gutter is filled', () => {
    expect(visibleWidth(40)).toBe(0);
  });

  it('the timeline is the story plus its tail, at least the area', () => {
    expect(timelineWidth(45_000, 20, 964)).toBe(1100);
    expect(timelineWidth(10_000, 10, 964)).toBe(964);
  });
});

describe('ruler', () => {
  it.each([
    [120, 1],
    [101, 1],
    [100, 2],
    [60, 2],
    [50, 5],
    [30, 5],
    [20, 5],
    [19.9, 10],
    [15, 10],
  ])('at %d px/s ticks every %i s', (p, step) => {
    expect(rulerStepSeconds(p)).toBe(step);
  });

  it('ticks run from 0 to one step past the end, inclusive', () => {
    expect(rulerTicksMs(10_000, 30)).toEqual([0, 5000, 10_000, 15_000]);
    expect(rulerTicksMs(11_000, 15)).toEqual([0, 10_000, 20_000]);
  });

  it.each([
    [0, '0:00'],
    [999, '0:00'],
    [59_999, '0:59'],
    [65_300, '1:05'],
    [600_000, '10:00'],
    [-20, '0:00'],
  ])('%i ms reads %s', (ms, text) => {
    expect(formatClock(ms)).toBe(text);
  });
});

describe('tracks', () => {
  it.each([
    ['only track 0', [clip(0, 1, 0, 0, 0)], [], [1, 0, -1]],
    ['a clip on track 5', [clip(0, 1, 0, 0, 5)], [], [5, 1, 0, -1]],
    ['added tracks and duplicates', [clip(0, 1, 0, 0, -1), clip(0, 1, 0, 0, -3)], [2, -3], [2, 1, 0, -1, -3]],
  ])('%s', (_name, items, added, rows) => {
    expect(trackList(items, added)).toEqual(rows);
  });

  it('adds above the highest and below the lowest', () => {
    const rows = trackList([clip(0, 1, 0, 0, 5)]);
    expect(trackAbove(rows)).toBe(6);
    expect(trackBelow(rows)).toBe(-2);
  });
});

describe('dropping a moved clip', () => {
  const rows = [5, 1, 0, -1];
  it.each([
    ['on a middle row', 100, 60, { startTimeMs: 2000, track: 1 }],
    ['below the last row', 100, 10_000, { startTimeMs: 2000, track: -1 }],
    ['above the first row', 100, -30, { startTimeMs: 2000, track: 5 }],
    ['left of zero', -40, 0, { startTimeMs: 0, track: 5 }],
    ['fractional pixels round to whole ms', 0.7, 150, { startTimeMs: 14, track: -1 }],
  ])('%s', (_name, x, y, expected) => {
    expect(dropTarget(x, y, 50, rows)).toEqual(expected);
  });

  it('scrolled area: pointer converts through scroll and gutter', () => {
    expect(seekTarget(300, 100, 500, 50)).toBe(12_720);
    expect(seekTarget(120, 100, 0, 50)).toBe(0);
  });
});

describe('trimming', () => {
  // A 3 s clip with 1000 ms trimmed from its end: the start trim may never reach 1900.
  const grab = { start: 0, end: 1000 };

  it.each([
    ['start moves right', 'start', 500, { start: 500, end: 1000 }],
    ['start cannot go below zero', 'start', -500, { start: 0, end: 1000 }],
    ['start just before the limit', 'start', 1899, { start: 1899, end: 1000 }],
    ['start at the limit keeps the last preview', 'start', 1900, 'prev'],
    ['start far past the limit keeps the last preview', 'start', 9000, 'prev'],
    ['end moves left (handle dragged left)', 'end', -800, { start: 0, end: 1800 }],
    ['end cannot go below zero', 'end', 5000, { start: 0, end: 0 }],
  ] as const)('%s', (_name, side, delta, expected) => {
    const previous = { start: 1700, end: 1000 };
    const result = trimPreview(side, delta, 3, grab, previous);
    if (expected === 'prev') expect(result).toBe(previous);
    else expect(result).toEqual(expected);
  });

  it('the end handle stops before the end trim reaches full minus start minus 100', () => {
    const previous = { start: 1000, end: 1500 };
    expect(trimPreview('end', -5000, 3, { start: 1000, end: 0 }, previous)).toBe(previous);
    expect(trimPreview('end', -1899, 3, { start: 1000, end: 0 }, previous)).toEqual({ start: 1000, end: 1899 });
    expect(trimPreview('end', -1850.4, 3, { start: 1000, end: 0 }, previous)).toEqual({ start: 1000, end: 1850 });
  });

  it('sends only changed trims, rounded', () => {
    expect(trimToSend(grab, null)).toBeNull();
    expect(trimToSend(grab, { start: 0.2, end: 1000 })).toBeNull();
    expect(trimToSend(grab, { start: 250.6, end: 1000 })).toEqual({ start: 251, end: 1000 });
  });
});

describe('split point', () => {
  const item = clip(2000, 3, 500, 500); // plays 2000..4000
  it.each([
    [2000, null],
    [4000, null],
    [1000, null],
    [5000, null],
    [2000.4, null],
    [2001, 1],
    [3000.6, 1001],
    [3999, 1999],
  ])('playhead at %d gives %s', (t, expected) => {
    expect(splitPoint(t, item)).toBe(expected);
  });
});

describe('zoom bar', () => {
  it('thumb shows the visible part and its position', () => {
    expect(zoomBarGeometry(500, 2000, 400, 750)).toEqual({ thumbWidth: 100, thumbLeft: 150, travel: 300, maxScroll: 1500 });
  });

  it.each([
    ['timeline fits the area', 964, 964, 400, 0, { thumbWidth: 400, thumbLeft: 0, travel: 0, maxScroll: 0 }],
    ['empty timeline', 0, 0, 400, 0, { thumbWidth: 400, thumbLeft: 0, travel: 0, maxScroll: 0 }],
    ['thumb never under 24', 100, 100_000, 400, 0, { thumbWidth: 24, thumbLeft: 0, travel: 376, maxScroll: 99_900 }],
  ])('%s', (_name, W, T, strip, scroll, expected) => {
    expect(zoomBarGeometry(W, T, strip, scroll)).toEqual(expected);
  });

  it('pans proportionally and clamps to the scroll range', () => {
    expect(panScroll(750, 30, 300, 1500)).toBe(900);
    expect(panScroll(750, -1000, 300, 1500)).toBe(0);
    expect(panScroll(750, 1000, 300, 1500)).toBe(1500);
    expect(panScroll(0, 10, 0, 1500)).toBeNull();
  });

  const base = {
    areaWidth: 1000,
    stripWidth: 1000,
    lengthMs: 100_000,
    pxPerSecondAtGrab: 8, // timeline 1000 px: thumb fills the strip
    range: { min: 9.36, max: 93.6 },
  };

  it('dragging the right end in zooms in and keeps the left edge time', () => {
    const r = edgeDragZoom({ ...base, side: 'right', dx: -500, scrollAtGrab: 0 })!;
    expect(r.pxPerSecond).toBeCloseTo(18);
    expect(r.scroll).toBe(0);
  });

  it('dragging the left end in keeps the right edge time', () => {
    const r = edgeDragZoom({ ...base, side: 'left', dx: 500, scrollAtGrab: 200 })!;
    // right edge at grab: 1200 px / 8 = 150 s; at 18 px/s that is 2700 px, minus the area.
    expect(r.pxPerSecond).toBeCloseTo(18);
    expect(r.scroll).toBeCloseTo(1700);
  });

  it('the zoom stays within its range and the thumb within 30 px', () => {
    expect(edgeDragZoom({ ...base, side: 'right', dx: -5000, scrollAtGrab: 0 })!.pxPerSecond).toBe(93.6);
    expect(edgeDragZoom({ ...base, side: 'right', dx: 5000, scrollAtGrab: 0 })!.pxPerSecond).toBe(9.36);
  });

  it('does nothing while a width is unknown', () => {
    expect(edgeDragZoom({ ...base, side: 'right', dx: 10, scrollAtGrab: 0, stripWidth: 0 })).toBeNull();
    expect(edgeDragZoom({ ...base, side: 'left', dx: 10, scrollAtGrab: 0, areaWidth: 0 })).toBeNull();
  });
});

describe('editor height', () => {
  it.each([
    ['300 px up from 250 stops at 500', 250, 600, 300, 500],
    ['100 px up', 250, 600, 500, 350],
    ['far down stops at 120', 250, 600, 900, 120],
    ['no movement', 250, 600, 600, 250],
  ])('%s', (_name, height, grabY, y, expected) => {
    expect(resizeEditorHeight(height, grabY, y)).toBe(expected);
  });

  it('leaves toolbar and zoom bar out of the scroll area', () => {
    expect(scrollAreaHeight(250)).toBe(194);
  });
});

describe('following the playhead', () => {
  it.each([
    [400, 0, 1000, null],
    [500, 0, 1000, null],
    [501, 0, 1000, 1],
    [1800, 600, 1000, 1300],
    [100, 600, 1000, null],
  ])('playhead x %i, scroll %i, width %i -> %s', (x, scroll, width, expected) => {
    expect(followPlayheadScroll(x, scroll, width)).toBe(expected);
  });
});

describe('waveform under a trimmed clip', () => {
  it('spans the full audio and slides left by the start trim', () => {
    // 4 s clip, 1 s cut from the start: block shows 3 s in 150 px.
    expect(waveformGeometry(150, { duration: 4, trim_start_ms: 1000, trim_end_ms: 0 })).toEqual({
      width: 200,
      offset: 50,
      drawn: true,
    });
  });

  it('is not drawn when narrower than 20 px', () => {
    expect(waveformGeometry(10, { duration: 1, trim_start_ms: 0, trim_end_ms: 0 }).drawn).toBe(false);
  });

  it('falls back to the block width when nothing plays', () => {
    expect(waveformGeometry(30, { duration: 1, trim_start_ms: 600, trim_end_ms: 400 }).width).toBe(30);
  });
});
