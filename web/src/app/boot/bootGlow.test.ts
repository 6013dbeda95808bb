// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { GLOW_BLUR_PX, GLOW_RADIUS_PX, GLOW_STOPS } from './BootScreen';

/**
 * The opacity at `r` px from the centre of a disc of `radius` px at `opacity`, blurred by a Gaussian of standard
 * deviation `sigma` px (CSS blur()): the disc's pixels, each spread by the Gaussian, summed.
 */
function blurredDisc(r: number, radius: number, sigma: number, opacity: number): number {
  let sum = 0;
  for (let x = -radius + 0.5; x < radius; x++) {
    for (let y = -radius + 0.5; y < radius; y++) {
      if (x * x + y * y > radius * radius) continue;
      sum += Math.exp(-((x - r) ** 2 + y * y) / (2 * sigma * sigma));
    }
  }
  return (opacity * sum) / (2 * Math.PI * sigma * sigma);
}

describe("the boot screen's glow", () => {
  it('is, at every stop, what blurring the 20 % accent circle gives, and fades out before its last one', () => {
    const [last] = GLOW_STOPS.slice(-1);
    for (const [px, opacity] of GLOW_STOPS.slice(0, -1)) {
      expect([px, opacity]).toEqual([px, expect.closeTo(blurredDisc(px, GLOW_RADIUS_PX, GLOW_BLUR_PX, 0.2), 4)]);
    }
    // Beyond the last stop less than a tenth of a step of an 8-bit channel is left.
    expect(last[1]).toBe(0);
    expect(blurredDisc(last[0], GLOW_RADIUS_PX, GLOW_BLUR_PX, 0.2) * 255).toBeLessThan(0.1);
  });
});
