import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TAP_SOURCE, preparePcmContext, startPcmTake } from './takes';

// The tap module runs here as it runs on the audio thread: its source is evaluated with a stand-in for the
// worklet globals, and the node's port and the processor's port deliver to each other asynchronously.
interface FakePort {
  onmessage: ((event: { data: unknown }) => void) | null;
  postMessage(data: unknown): void;
}
interface Processor {
  port: FakePort;
  process(inputs: Float32Array[][]): boolean;
}

let processorClass: (new () => Processor) | null = null;
// The context's clock, shared by the page and the audio thread: it advances with every rendered block.
let clock = 0;
let processor: Processor | null = null;
let closed = 0;

function loadTap() {
  class WorkletProcessor {
    port: FakePort = { onmessage: null, postMessage: () => {} };
  }
  new Function('AudioWorkletProcessor', 'registerProcessor', TAP_SOURCE)(WorkletProcessor, (_name: string, cls: new () => Processor) => {
    processorClass = cls;
  });
}

class FakeNode {
  port: FakePort;
  constructor() {
    const proc = new processorClass!();
    const node = this;
    this.port = { onmessage: null, postMessage: (data) => queueMicrotask(() => proc.port.onmessage?.({ data })) };
    proc.port.postMessage = (data) => queueMicrotask(() => node.port.onmessage?.({ data }));
    processor = proc;
  }
  connect() {}
  disconnect() {}
}

class FakeContext {
  sampleRate = 48000;
  get currentTime() {
    return clock;
  }
  audioWorklet = { addModule: async () => loadTap() };
  createMediaStreamSource = () => ({ channelCount: 1, connect() {}, disconnect() {} });
  destination = {};
  resume = async () => {};
  close = async () => {
    closed++;
  };
}

/** Renders `count` blocks of 128 frames whose samples count up from `from` (in 1/100000 steps). */
function render(count: number, from: number): number {
  let at = from;
  for (let b = 0; b < count; b++) {
    const block = new Float32Array(128).map(() => at++ / 100000);
    processor!.process([[block]]);
    clock += 128 / 48000;
  }
  return at;
}

/** Renders blocks of digital silence: what the source reads before the capture pipeline delivers. */
function renderSilence(count: number) {
  for (let b = 0; b < count; b++) {
    processor!.process([[new Float32Array(128)]]);
    clock += 128 / 48000;
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function samplesOf(wav: Blob): Promise<Int16Array> {
  const bytes = await wav.arrayBuffer();
  return new Int16Array(bytes.slice(44));
}

beforeEach(() => {
  processor = null;
  clock = 0;
  Object.defineProperty(globalThis, 'currentTime', { configurable: true, get: () => clock });
  closed = 0;
  vi.stubGlobal('AudioContext', FakeContext);
  vi.stubGlobal('AudioWorkletNode', FakeNode);
  URL.createObjectURL = () => 'blob:tap';
  URL.revokeObjectURL = () => {};
});
afterEach(() => vi.unstubAllGlobals());

describe('PCM takes', () => {
  it('keep every frame up to the stop, the held tail included, in order, and none after it', async () => {
    const take = startPcmTake({} as MediaStream);
    await vi.waitFor(() => expect(processor).not.toBeNull());
    const before = Date.now();
    let next = render(1, 0);
    const running = await take;
    // The clock starts with the first frame: one block of 128 frames earlier than its arrival.
    expect(running.startedAt!).toBeGreaterThanOrEqual(before - 3);
    expect(running.startedAt!).toBeLessThanOrEqual(Date.now() - 128 / 48);
    // 100 more blocks: three hand-overs of 4096 frames, 512 frames still held when the stop comes.
    next = render(100, next);
    await settle();
    // Blocks the audio thread renders after the stop, before the flush reaches it, are not part of the take.
    const stopped = running.stop();
    render(5, next);
    const samples = await samplesOf(await stopped);
    expect(samples.length).toBe(next);
    const expected = Array.from({ length: next }, (_, i) => Math.trunc((i / 100000) * 0x7fff));
    expect(Array.from(samples)).toEqual(expected);
    expect(closed).toBe(1);
  });

  it('begin with the first sound: the silence read before the capture pipeline delivers is not part of the take', async () => {
    const take = startPcmTake({} as MediaStream);
    await vi.waitFor(() => expect(processor).not.toBeNull());
    renderSilence(300);
    await settle();
    const beforeSound = Date.now();
    // The first sound's block starts with zeros itself: from there on everything counts, silence included.
    processor!.process([[new Float32Array(128).map((_, i) => (i === 100 ? 0.5 : 0))]]);
    clock += 128 / 48000;
    renderSilence(2);
    const running = await take;
    // Its clock goes back by what the context rendered since that block (three blocks by the time it arrives).
    expect(running.startedAt!).toBeGreaterThanOrEqual(beforeSound - 3 - (3 * 128) / 48);
    const samples = await samplesOf(await running.stop());
    expect(samples.length).toBe(3 * 128);
    expect(samples[100]).toBe(Math.trunc(0.5 * 0x7fff));
  });

  it('record a microphone that stays silent once the wait for its first sound is over', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      const take = startPcmTake({} as MediaStream);
      await vi.waitFor(() => expect(processor).not.toBeNull());
      renderSilence(10);
      await vi.advanceTimersByTimeAsync(5000);
      const running = await take;
      renderSilence(4);
      await vi.advanceTimersByTimeAsync(0);
      const stopped = running.stop();
      await vi.advanceTimersByTimeAsync(0);
      expect((await samplesOf(await stopped)).length).toBe(4 * 128);
    } finally {
      vi.useRealTimers();
    }
  });

  it('stop ends a take whose audio thread no longer answers', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      const take = startPcmTake({} as MediaStream);
      await vi.waitFor(() => expect(processor).not.toBeNull());
      render(1, 0);
      const running = await take;
      processor!.port.onmessage = null; // the graph stalled: no "flushed" comes back
      const stopped = running.stop();
      await vi.advanceTimersByTimeAsync(500);
      expect((await samplesOf(await stopped)).length).toBe(128);
    } finally {
      vi.useRealTimers();
    }
  });

  it('close the prepared context when the take cannot start', async () => {
    const prepared = preparePcmContext();
    prepared.context.createMediaStreamSource = () => {
      throw new Error('no source');
    };
    await expect(startPcmTake({} as MediaStream, prepared)).rejects.toThrow('no source');
    expect(closed).toBe(1);
  });
});
