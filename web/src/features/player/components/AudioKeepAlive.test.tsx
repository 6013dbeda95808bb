import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OUTPUT_IDLE_MS, forgetAudioOutputForTests, holdAudioOutput, sharedAudioOutput } from '@/lib/audio/output';
import { AudioKeepAlive } from './AudioKeepAlive';

// A stand-in for the Web Audio context: it records what is asked of it.
class FakeContext extends EventTarget {
  static made: FakeContext[] = [];
  state: 'suspended' | 'running' | 'closed' = 'running';
  calls: string[] = [];
  constructor() {
    super();
    FakeContext.made.push(this);
  }
  /** The web view starting the output on its own (its first node reached the destination). */
  startsRendering() {
    this.state = 'running';
    this.dispatchEvent(new Event('statechange'));
  }
  resume() {
    this.calls.push('resume');
    this.state = 'running';
    return Promise.resolve();
  }
  suspend() {
    this.calls.push('suspend');
    this.state = 'suspended';
    return Promise.resolve();
  }
  close() {
    this.calls.push('close');
    this.state = 'closed';
    return Promise.resolve();
  }
}

describe('AudioKeepAlive and the page audio output', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeContext.made = [];
    forgetAudioOutputForTests();
    vi.stubGlobal('AudioContext', FakeContext);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const press = () => window.dispatchEvent(new Event('pointerdown'));

  it('builds no output until the first input, then one for every later input and player', () => {
    const first = render(<AudioKeepAlive />);
    // Loading a page alone must not start an audio pipeline: focus, page show and visibility wake only an output
    // that exists.
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('pageshow'));
    document.dispatchEvent(new Event('visibilitychange'));
    expect(FakeContext.made).toHaveLength(0);
    first.unmount();

    for (const event of ['keydown', 'pointerdown']) {
      FakeContext.made = [];
      forgetAudioOutputForTests();
      const { unmount } = render(<AudioKeepAlive />);
      window.dispatchEvent(new Event(event));
      window.dispatchEvent(new Event(event)); // a second input builds nothing more
      expect(FakeContext.made, event).toHaveLength(1);
      sharedAudioOutput(); // the player bar's view plays through the same one
      expect(FakeContext.made, event).toHaveLength(1);
      unmount();
    }
  });

  it('sleeps once nothing played for the idle time, and input, focus, page show and becoming visible wake it', () => {
    render(<AudioKeepAlive />);
    press();
    const [ctx] = FakeContext.made;
    const wake = [
      () => window.dispatchEvent(new Event('pointerdown')),
      () => window.dispatchEvent(new Event('keydown')),
      () => window.dispatchEvent(new Event('focus')),
      () => window.dispatchEvent(new Event('pageshow')),
      () => document.dispatchEvent(new Event('visibilitychange')),
    ];
    for (const fire of wake) {
      vi.advanceTimersByTime(OUTPUT_IDLE_MS - 1);
      expect(ctx.state).toBe('running');
      vi.advanceTimersByTime(1);
      expect(ctx.state).toBe('suspended');
      ctx.calls = [];
      fire();
      expect(ctx.calls).toEqual(['resume']);
    }
  });

  it('stays awake while a player holds it, however long, and sleeps after the last one lets go', () => {
    render(<AudioKeepAlive />);
    press();
    const [ctx] = FakeContext.made;
    const first = holdAudioOutput();
    const second = holdAudioOutput();
    vi.advanceTimersByTime(OUTPUT_IDLE_MS * 10);
    first();
    first(); // a second release changes nothing
    vi.advanceTimersByTime(OUTPUT_IDLE_MS * 10);
    expect(ctx.state).toBe('running');
    second();
    vi.advanceTimersByTime(OUTPUT_IDLE_MS);
    expect(ctx.state).toBe('suspended');
    // A player that starts on a sleeping output wakes it.
    ctx.calls = [];
    const third = holdAudioOutput();
    expect(ctx.calls).toEqual(['resume']);
    third();
  });

  it('an output first asked for by a player or for decoding sleeps until something plays or input comes', () => {
    render(<AudioKeepAlive />);
    sharedAudioOutput(); // a story's clips are decoded as its screen opens, with no input
    const [ctx] = FakeContext.made;
    expect(ctx.calls).toEqual(['suspend']);
    expect(ctx.state).toBe('suspended');
    sharedAudioOutput(); // asked again, it is left as it is
    expect(ctx.calls).toEqual(['suspend']);
    ctx.calls = [];
    const playing = holdAudioOutput();
    expect(ctx.calls).toEqual(['resume']);
    playing();
    vi.advanceTimersByTime(OUTPUT_IDLE_MS);
    expect(ctx.state).toBe('suspended');
    ctx.calls = [];
    press();
    expect(ctx.calls).toEqual(['resume']);
  });

  it('an output the web view starts by itself, with nothing playing, goes back to sleep after the idle time', () => {
    render(<AudioKeepAlive />);
    sharedAudioOutput(); // made for decoding a story's clips as its screen opens: no input, nothing playing
    const [ctx] = FakeContext.made;
    // Its suspend came before the context had started; wiring the first node then starts it anyway.
    ctx.startsRendering();
    vi.advanceTimersByTime(OUTPUT_IDLE_MS - 1);
    expect(ctx.state).toBe('running');
    vi.advanceTimersByTime(1);
    expect(ctx.state).toBe('suspended');
    // Started while a player holds it, it keeps running as long as the hold lasts.
    const playing = holdAudioOutput();
    ctx.startsRendering();
    vi.advanceTimersByTime(OUTPUT_IDLE_MS * 5);
    expect(ctx.state).toBe('running');
    playing();
    vi.advanceTimersByTime(OUTPUT_IDLE_MS);
    expect(ctx.state).toBe('suspended');
  });

  it('a player cannot close the shared output, and unmounting forgets the listeners but keeps the output', () => {
    const { unmount } = render(<AudioKeepAlive />);
    press();
    const [ctx] = FakeContext.made;
    void sharedAudioOutput()!.close();
    expect(ctx.calls).not.toContain('close');
    unmount();
    vi.advanceTimersByTime(OUTPUT_IDLE_MS);
    ctx.calls = [];
    press();
    expect(ctx.calls).toEqual([]);
    expect(ctx.state).toBe('suspended');
  });

  it('draws nothing and keeps quiet where there is no audio output, trying only once', () => {
    let tries = 0;
    vi.stubGlobal('AudioContext', function NoOutput() {
      tries++;
      throw new Error('no output');
    });
    expect(render(<AudioKeepAlive />).container.innerHTML).toBe('');
    press();
    press();
    expect(sharedAudioOutput()).toBeNull();
    expect(tries).toBe(1);
  });
});
