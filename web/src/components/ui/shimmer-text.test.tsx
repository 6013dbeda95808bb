import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeAnimations } from '@/test/fakeAnimations';
import { ShimmerText, shimmerProgress, shimmerSweep, type ShimmerSweep, type ShimmerTiming } from './shimmer-text';

const base: ShimmerTiming = { speed: 2, delay: 0, yoyo: false, direction: 'left' };

describe('shimmer sweep progress', () => {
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

/**
 * The gradient's horizontal position (%) the web view draws `t` ms into the animation: the cycle repeats, and
 * within it the position moves linearly from keyframe to keyframe.
 */
function drawnAt({ keyframes, timing }: ShimmerSweep, t: number): number {
  const at = (t % timing.duration) / timing.duration;
  const frames = keyframes.map((k) => [k.offset as number, parseFloat(String(k.backgroundPosition))] as const);
  const i = frames.filter(([offset]) => offset <= at + 1e-12).length - 1;
  const [o0, v0] = frames[i];
  const [o1, v1] = frames[i + 1] ?? frames[i];
  return o1 === o0 ? v0 : v0 + ((v1 - v0) * (at - o0)) / (o1 - o0);
}

describe('the sweep as the web view animates it', () => {
  const times = [0, 1, 250, 1000, 1999, 2000, 2001, 2500, 2999, 3000, 3500, 4000, 4500, 5500, 5999, 6000, 7250, 12345];
  it.each([
    {},
    { delay: 1 },
    { direction: 'right' as const },
    { direction: 'right' as const, delay: 0.5 },
    { yoyo: true },
    { yoyo: true, delay: 1 },
    { yoyo: true, delay: 0.5, direction: 'right' as const },
    { speed: 0.75, delay: 0.25 },
  ])('%j is where shimmerProgress puts it, at every time of the table', (opts) => {
    const timing = { ...base, ...opts };
    const sweep = shimmerSweep(timing)!;
    expect(sweep.timing).toMatchObject({ iterations: Infinity, easing: 'linear' });
    for (const k of sweep.keyframes) expect(k.backgroundPosition).toMatch(/^-?[\d.]+% center$/);
    for (const t of times) {
      expect([t, drawnAt(sweep, t)]).toEqual([t, expect.closeTo(150 - 2 * shimmerProgress(t, timing), 6)]);
    }
  });

  it('has no sweep without time to sweep in', () => {
    expect(shimmerSweep({ ...base, speed: 0 })).toBeNull();
  });
});

describe('ShimmerText', () => {
  let fakes: ReturnType<typeof installFakeAnimations>;
  beforeEach(() => {
    fakes = installFakeAnimations();
  });
  afterEach(() => fakes.restore());

  const text = () => screen.getByText('Warming up');

  it('is drawn once: the web view runs the sweep, the page does nothing per frame', () => {
    const frames = vi.spyOn(window, 'requestAnimationFrame');
    render(<ShimmerText text="Warming up" />);
    expect(fakes.started).toHaveLength(1);
    const [sweep] = fakes.started;
    expect(sweep.target).toBe(text());
    expect(sweep.keyframes).toEqual(shimmerSweep(base)!.keyframes);
    expect(sweep.timing).toEqual(shimmerSweep(base)!.timing);
    expect(text().style.backgroundPosition).toBe('150% center');
    expect(frames).not.toHaveBeenCalled();
  });

  it('stands still while disabled, and on hover only with pause on hover', () => {
    const { rerender } = render(<ShimmerText text="Warming up" disabled />);
    const [sweep] = fakes.started;
    expect(sweep.playState).toBe('paused');
    rerender(<ShimmerText text="Warming up" />);
    expect(sweep.playState).toBe('running');
    fireEvent.mouseEnter(text());
    expect(sweep.playState).toBe('running');
    // Turned on while the pointer is over the text: it stops there and then.
    rerender(<ShimmerText text="Warming up" pauseOnHover />);
    expect(sweep.playState).toBe('paused');
    fireEvent.mouseLeave(text());
    expect(sweep.playState).toBe('running');
    fireEvent.mouseEnter(text());
    expect(sweep.playState).toBe('paused');
    // Leaving while disabled keeps it still.
    rerender(<ShimmerText text="Warming up" pauseOnHover disabled />);
    fireEvent.mouseLeave(text());
    expect(sweep.playState).toBe('paused');
    expect(fakes.started).toHaveLength(1);
  });

  it('keeps the time swept over a change of timing, and starts again on a change of direction', () => {
    const { rerender } = render(<ShimmerText text="Warming up" />);
    const [sweep] = fakes.started;
    sweep.currentTime = 1234;
    rerender(<ShimmerText text="Warming up" speed={1} delay={0.5} yoyo />);
    expect(sweep.keyframes).toEqual(shimmerSweep({ ...base, speed: 1, delay: 0.5, yoyo: true })!.keyframes);
    expect(sweep.timing.duration).toBe(3000);
    expect(sweep.currentTime).toBe(1234);
    rerender(<ShimmerText text="Warming up" speed={1} delay={0.5} yoyo direction="right" />);
    expect(sweep.keyframes[0].backgroundPosition).toBe('-50% center');
    expect(sweep.currentTime).toBe(0);
    expect(fakes.started).toHaveLength(1);
  });

  it('without time to sweep in, stands where the sweep ends; given time, sweeps again', () => {
    const { rerender } = render(<ShimmerText text="Warming up" speed={0} />);
    expect(fakes.started).toHaveLength(0);
    expect(text().style.backgroundPosition).toBe('-50% center');
    rerender(<ShimmerText text="Warming up" speed={2} />);
    expect(fakes.started).toHaveLength(1);
    rerender(<ShimmerText text="Warming up" speed={0} />);
    expect(fakes.started[0].playState).toBe('idle');
  });

  it('ends its sweep when it goes', () => {
    const { unmount } = render(<ShimmerText text="Warming up" />);
    unmount();
    expect(fakes.started[0].playState).toBe('idle');
  });
});
