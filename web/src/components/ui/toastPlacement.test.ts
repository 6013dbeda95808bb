import { describe, expect, it } from 'vitest';
import { clearSpot, fitAbove, isClear, type Box } from './toastPlacement';

const box = (left: number, top: number, right: number, bottom: number): Box => ({ left, top, right, bottom });
// A 1200x800 page beside the sidebar, and a toast of 388x114.
const region = box(96, 64, 1184, 784);
const [w, h] = [388, 114];

describe('clearSpot', () => {
  it.each([
    ['nothing in the way: docked in the corner', [], box(796, 670, 1184, 784)],
    ['a control far from the corner changes nothing', [box(100, 100, 200, 140)], box(796, 670, 1184, 784)],
    // The readiness panel at the bottom of the side column: lifted just above it, by the right edge.
    ['lifted above a panel in the corner', [box(824, 558, 1104, 800)], box(796, 430, 1184, 544)],
    // Switches down the right edge, text to their left: moved along the bottom edge instead.
    [
      'moved along the bottom past a column of switches',
      [100, 200, 300, 400, 500, 600, 700].map((y) => box(1140, y, 1184, y + 20)),
      box(740, 670, 1128, 784),
    ],
    // A control in the corner and a full-width row just above it: the nearer way out is sideways.
    ['the cheaper of the two ways', [box(1100, 740, 1184, 784), box(96, 600, 1184, 640)], box(700, 670, 1088, 784)],
  ])('%s', (_what, obstacles, expected) => {
    const spot = clearSpot(region, obstacles, w, h);
    expect(spot).toEqual(expected);
    expect(isClear(spot!, obstacles, 8)).toBe(true);
  });

  it('finds nothing when every edge place is taken (rows across the whole page)', () => {
    const rows = Array.from({ length: 16 }, (_, i) => box(96, 64 + i * 45, 1184, 64 + i * 45 + 40));
    expect(clearSpot(region, rows, w, h)).toBeNull();
  });

  it('finds nothing for a toast larger than the region', () => {
    expect(clearSpot(box(96, 64, 400, 150), [], w, h)).toBeNull();
  });

  it('never leaves the region, whatever it dodges', () => {
    const obstacles = [box(300, 64, 1184, 700), box(96, 700, 1184, 784)];
    expect(clearSpot(region, obstacles, w, h)).toBeNull();
  });
});

// A dialog centred in the window, made to end above a toast that takes `room` px at the window's bottom.
describe('fitAbove', () => {
  it.each([
    // The profile dialog at 1200x800 (85 % of the window high at most) above a toast of 114 px and its gaps.
    ['a tall dialog is made lower', 800, 138, 680, { centre: 331, maxHeight: 630 }],
    // A small dialog keeps its own height and only moves up.
    ['a small dialog only moves up', 800, 138, 200, { centre: 331, maxHeight: 200 }],
    ['the smallest window', 600, 138, 510, { centre: 231, maxHeight: 430 }],
    ['no room at all: nothing negative', 100, 138, 510, { centre: 0, maxHeight: 0 }],
  ])('%s', (_what, height, room, own, expected) => {
    const fit = fitAbove(height, room, own, 16);
    expect(fit).toEqual(expected);
    // Centred, it lies between the window's top and the room, 16 px clear of both.
    if (fit.maxHeight > 0) {
      expect(fit.centre - fit.maxHeight / 2).toBeGreaterThanOrEqual(16);
      expect(fit.centre + fit.maxHeight / 2).toBeLessThanOrEqual(height - room - 16);
    }
  });
});
