/** A box on the page, in CSS pixels of the viewport. */
export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

/** Whether a toast at `spot` stays `gap` away from every obstacle. */
export const isClear = (spot: Box, obstacles: readonly Box[], gap: number) =>
  !obstacles.some((o) => overlaps(spot, { left: o.left - gap, top: o.top - gap, right: o.right + gap, bottom: o.bottom + gap }));

/**
 * The place for a toast of `width` x `height` inside `region` that keeps `gap` away from every obstacle, as near as
 * possible to the region's bottom-right corner (where toasts dock); null when there is none. The toast keeps to an
 * edge: it is lifted along the right edge or moved along the bottom one, never set down in the middle of a screen.
 * Positions are tried every `step` pixels from the corner, so the corner itself is always tried exactly; a move
 * upwards counts a little less than one sideways.
 */
export function clearSpot(
  region: Box,
  obstacles: readonly Box[],
  width: number,
  height: number,
  { gap = 8, step = 8 }: { gap?: number; step?: number } = {},
): Box | null {
  const at = (i: number, j: number): Box => ({
    left: region.right - i * step - width,
    top: region.bottom - j * step - height,
    right: region.right - i * step,
    bottom: region.bottom - j * step,
  });
  const nearest = (next: (k: number) => Box): { box: Box; k: number } | null => {
    for (let k = 0; ; k++) {
      const box = next(k);
      if (box.left < region.left || box.top < region.top) return null;
      if (isClear(box, obstacles, gap)) return { box, k };
    }
  };
  const lifted = nearest((k) => at(0, k));
  const moved = nearest((k) => at(k, 0));
  if (!lifted || !moved) return lifted?.box ?? moved?.box ?? null;
  return 0.75 * lifted.k <= moved.k ? lifted.box : moved.box;
}

/**
 * Where a centred panel goes to end `room` px above the bottom of a window `height` px high: its centre, and its
 * greatest height (its own `maxHeight`, or less), `edge` px clear of the window's top and of the room.
 */
export function fitAbove(height: number, room: number, maxHeight: number, edge: number): { centre: number; maxHeight: number } {
  const free = Math.max(0, height - room);
  return { centre: free / 2, maxHeight: Math.max(0, Math.min(maxHeight, free - 2 * edge)) };
}
