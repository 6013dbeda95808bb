// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { shimmerProgress } from './shimmer-text';

describe('shimmer sweep progress', () => {
  const base = { speed: 2, delay: 0, yoyo: false, direction: 'left' as const };
  it.each([
    [{}, 0, 0],
    [{}, 1000, 50],
    [{}, 2000, 0], // next cycle starts without a hold
    [{ delay: 1 }, 2500, 100], // holding at the end
    [{ delay: 1 }, 3000, 0],
    [{ direction: 'right' as const }, 500, 75],
    [{ yoyo: true }, 3000, 50], // on the way back
    [{ yoyo: true, delay: 1 }, 2500, 100],
    [{ yoyo: true, delay: 1 }, 4000, 50],
    [{ yoyo: true, delay: 1 }, 5500, 0], // holding at the start
  ])('%j at %i ms → %i', (opts, elapsed, expected) => {
    expect(shimmerProgress(elapsed, { ...base, ...opts })).toBeCloseTo(expected);
  });
});
