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

  const move = () => window.dispatchEvent(new Event('pointermove'));

  it('makes no output for a page left without input; the first pointer movement starts it once, then it sleeps', () => {
    const first = render(<AudioKeepAlive />);
    // Loading a page alone starts no audio pipeline: focus, page show and visibility wake only an output that
    // exists, and time passing makes none.
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('pageshow'));
    document.dispatchEvent(new Event('visibilitychange'));
    vi.advanceTimersByTime(OUTPUT_IDLE_MS * 10);
    expect(FakeContext.made).toHaveLength(0);
    move();
    move();
    expect(FakeContext.made).toHaveLength(1);
    const [ctx] = FakeContext.made;
    ctx.state = 'suspended';
    ctx.calls = [];
    // Its first start is the slow one; once it has run, it sleeps at once and only a wake-up is left for a Play.
    ctx.startsRendering();
    expect(ctx.calls).toEqual(['suspend']);
    expect(ctx.state).toBe('suspended');
    ctx.calls = [];
    move();
    expect(ctx.calls).toEqual([]);
    press();
    expect(ctx.calls).toEqual(['resume']);
    expect(FakeContext.made).toHaveLength(1);
    first.unmount();
    // Unmounted, a movement makes nothing.
    FakeContext.made = [];
    forgetAudioOutputForTests();
    move();
    expect(FakeContext.made).toHaveLength(0);
  });

  it('an output that input or a player wants before its first start is left to them', () => {
    for (const want of ['input', 'player'] as const) {
      FakeContext.made = [];
      forgetAudioOutputForTests();
      const { unmount } = render(<AudioKeepAlive />);
      move();
      const [ctx] = FakeContext.made;
      ctx.state = 'suspended';
      const release = want === 'input' ? (press(), () => {}) : holdAudioOutput();
      ctx.calls = [];
      ctx.startsRendering();
      expect(ctx.calls, want).toEqual([]);
      vi.advanceTimersByTime(OUTPUT_IDLE_MS - 1);
      expect(ctx.state, want).toBe('running');
      // After input, the idle time; a player keeps it as long as it plays.
      vi.advanceTimersByTime(1);
      expect(ctx.state, want).toBe(want === 'input' ? 'suspended' : 'running');
      release();
      unmount();
    }
  });

  it('builds the output at a press or key that comes without a movement before it, and one only', () => {
    for (const event of ['keydown', 'pointerdown']) {
      FakeContext.made = [];
      forgetAudioOutputForTests();
      const { unmount } = render(<AudioKeepAlive />);
      window.dispatchEvent(new Event(event));
      window.dispatchEvent(new Event(event)); // a second input builds nothing more
      expect(FakeContext.made, event).toHaveLength(1);
      move(); // nor does a movement after it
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
