import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Capture, CaptureSource } from '@/lib/api/types';
import { HttpStatusError } from '@/lib/api/errors';
import { KeptTakes, memoryTakeStore, type TakeStore } from './keptTakes';

type Send = { name: string; source: CaptureSource; recordedAt: number; size: number };

/** A backend that answers each send with the next outcome: 'stored', 'down' (unreachable) or an HTTP status. */
function backend(outcomes: ('stored' | 'down' | number)[]) {
  const sends: Send[] = [];
  const upload = async (file: File, source: CaptureSource, recordedAt: number): Promise<Capture> => {
    sends.push({ name: file.name, source, recordedAt, size: file.size });
    const outcome = outcomes.shift() ?? 'stored';
    if (outcome === 'down') throw new TypeError('Failed to fetch');
    if (typeof outcome === 'number') throw new HttpStatusError('refused', outcome);
    return { id: `cap-${sends.length}`, source } as Capture;
  };
  return { sends, upload };
}

const take = (name: string, bytes = 8) => new File([new Uint8Array(bytes)], name, { type: 'audio/wav' });
const ids = async (store: TakeStore) => (await store.list()).map((t) => t.name).sort();

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe('takes held until the backend stores them', () => {
  it('are written before their first send and gone once stored', async () => {
    const store = memoryTakeStore();
    const api = backend(['stored']);
    const kept = new KeptTakes(api.upload, () => {}, store);
    const send = kept.hold(take('a.wav'), 'dictation', 1000);
    expect(await ids(store)).toEqual(['a.wav']);
    // A flush meanwhile leaves a take of this page that is still being sent alone.
    await kept.flush();
    expect(api.sends).toEqual([]);
    await send.done();
    expect(await ids(store)).toEqual([]);
    expect(kept.holding).toBe(false);
  });

  it('are offered again, oldest first and dated when they ended, until stored; a refused one is dropped', async () => {
    const store = memoryTakeStore();
    const api = backend(['down', 500, 'stored', 422, 'stored']);
    const stored: string[] = [];
    const kept = new KeptTakes(api.upload, (c) => stored.push(c.id), store, [100, 300]);
    await kept.hold(take('late.wav', 12), 'dictation', 2000).keep();
    await kept.hold(take('early.wav', 10), 'recording', 1000).keep();
    expect(kept.holding).toBe(true);

    await vi.advanceTimersByTimeAsync(100); // the backend is down
    expect(api.sends.map((s) => s.name)).toEqual(['early.wav']);
    await vi.advanceTimersByTimeAsync(299); // then failing: the next try waits longer
    expect(api.sends).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(api.sends).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(300); // stored, and the next one refused for good
    expect(api.sends.slice(2).map((s) => [s.name, s.source, s.recordedAt, s.size])).toEqual([
      ['early.wav', 'recording', 1000, 10],
      ['late.wav', 'dictation', 2000, 12],
    ]);
    expect(stored).toEqual(['cap-3']);
    expect(await ids(store)).toEqual([]);
    expect(kept.holding).toBe(false);
    await vi.advanceTimersByTimeAsync(10000);
    expect(api.sends).toHaveLength(4);
  });

  it('left by an earlier page are offered by the next one, which stores each once', async () => {
    const store = memoryTakeStore();
    const first = new KeptTakes(backend(['down']).upload, () => {}, store, [100]);
    await first.hold(take('before.wav'), 'dictation', 1000).keep();
    first.dispose(); // the page went away (the app quit)

    const api = backend([]);
    const stored: string[] = [];
    const next = new KeptTakes(api.upload, (c) => stored.push(c.id), store, [100]);
    next.resume();
    await vi.advanceTimersByTimeAsync(100);
    expect(api.sends.map((s) => [s.name, s.recordedAt])).toEqual([['before.wav', 1000]]);
    expect(stored).toEqual(['cap-1']);
    expect(await ids(store)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(api.sends).toHaveLength(1);
  });

  it('a take kept while a flush runs is offered after it', async () => {
    const store = memoryTakeStore();
    let release: () => void = () => {};
    const sends: string[] = [];
    const kept = new KeptTakes(
      async (file) => {
        sends.push(file.name);
        if (sends.length === 1) await new Promise<void>((r) => (release = r));
        return { id: file.name } as Capture;
      },
      () => {},
      store,
      [100],
    );
    await kept.hold(take('one.wav'), 'dictation', 1000).keep();
    await vi.advanceTimersByTimeAsync(100);
    expect(sends).toEqual(['one.wav']);
    await kept.hold(take('two.wav'), 'dictation', 2000).keep();
    release();
    await vi.advanceTimersByTimeAsync(100);
    expect(sends).toEqual(['one.wav', 'two.wav']);
    expect(await ids(store)).toEqual([]);
  });
});
