import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AudioKeepAlive } from './AudioKeepAlive';

// A stand-in for the Web Audio context: it records what the keep-alive builds and asks of it.
class FakeContext {
  static made: FakeContext[] = [];
  state: 'suspended' | 'running' | 'closed' = 'suspended';
  destination = { name: 'destination' };
  calls: string[] = [];
  source = {
    buffer: null as null | { channels: number; length: number; rate: number },
    loop: false,
    connectedTo: null as unknown,
    connect: (to: unknown) => {
      this.source.connectedTo = to;
      return to;
    },
    start: () => this.calls.push('start'),
    stop: () => this.calls.push('stop'),
    disconnect: () => this.calls.push('disconnect'),
  };
  constructor() {
    FakeContext.made.push(this);
  }
  createBuffer(channels: number, length: number, rate: number) {
    return { channels, length, rate };
  }
  createBufferSource() {
    return this.source;
  }
  resume() {
    this.calls.push('resume');
    this.state = 'running';
    return Promise.resolve();
  }
  close() {
    this.calls.push('close');
    this.state = 'closed';
    return Promise.resolve();
  }
}

describe('AudioKeepAlive', () => {
  beforeEach(() => {
    FakeContext.made = [];
    vi.stubGlobal('AudioContext', FakeContext);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  const press = () => window.dispatchEvent(new Event('pointerdown'));

  it('builds no output until the first input, then loops one second of 8 kHz silence into it', () => {
    const first = render(<AudioKeepAlive />);
    // Loading a page alone must not start an audio pipeline: focus, page show and visibility wake only an output
    // that exists.
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('pageshow'));
    document.dispatchEvent(new Event('visibilitychange'));
    expect(FakeContext.made).toHaveLength(0);
    first.unmount();

    for (const [event, target] of [
      ['keydown', window],
      ['pointerdown', window],
    ] as const) {
      FakeContext.made = [];
      const { unmount } = render(<AudioKeepAlive />);
      target.dispatchEvent(new Event(event));
      target.dispatchEvent(new Event(event)); // a second input builds nothing more
      expect(FakeContext.made, event).toHaveLength(1);
      const [ctx] = FakeContext.made;
      expect(ctx.source.buffer).toEqual({ channels: 1, length: 8000, rate: 8000 });
      expect(ctx.source.loop).toBe(true);
      expect(ctx.source.connectedTo).toBe(ctx.destination);
      expect(ctx.calls).toEqual(['start', 'resume']);
      unmount();
    }
  });

  it('starts the output again when it was suspended, on input, focus, page show and becoming visible', () => {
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
      ctx.calls = [];
      fire(); // running: nothing to do
      ctx.state = 'suspended';
      fire();
      expect(ctx.calls).toEqual(['resume']);
    }
    expect(FakeContext.made).toHaveLength(1);
  });

  it('on unmount stops the sound, closes the output and forgets its listeners', () => {
    const { unmount } = render(<AudioKeepAlive />);
    press();
    const [ctx] = FakeContext.made;
    ctx.calls = [];
    unmount();
    expect(ctx.calls).toEqual(['stop', 'disconnect', 'close']);
    ctx.calls = [];
    press();
    expect(ctx.calls).toEqual([]);
    expect(FakeContext.made).toHaveLength(1);
  });

  it('unmounts cleanly when no input ever came', () => {
    const { unmount } = render(<AudioKeepAlive />);
    unmount();
    press();
    expect(FakeContext.made).toHaveLength(0);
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
    expect(tries).toBe(1);
  });
});
