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

  it('loops one second of 8 kHz silence into the output at once', () => {
    render(<AudioKeepAlive />);
    const [ctx] = FakeContext.made;
    expect(ctx.source.buffer).toEqual({ channels: 1, length: 8000, rate: 8000 });
    expect(ctx.source.loop).toBe(true);
    expect(ctx.source.connectedTo).toBe(ctx.destination);
    expect(ctx.calls).toEqual(['start', 'resume']);
  });

  it('starts the output again when it was suspended, on input, focus, page show and becoming visible', () => {
    render(<AudioKeepAlive />);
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
  });

  it('on unmount stops the sound, closes the output and forgets its listeners', () => {
    const { unmount } = render(<AudioKeepAlive />);
    const [ctx] = FakeContext.made;
    ctx.calls = [];
    unmount();
    expect(ctx.calls).toEqual(['stop', 'disconnect', 'close']);
    ctx.calls = [];
    window.dispatchEvent(new Event('pointerdown'));
    expect(ctx.calls).toEqual([]);
  });

  it('draws nothing and keeps quiet where there is no audio output', () => {
    vi.stubGlobal('AudioContext', function NoOutput() {
      throw new Error('no output');
    });
    expect(render(<AudioKeepAlive />).container.innerHTML).toBe('');
  });
});
