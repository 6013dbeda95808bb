import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Capture, CaptureSource } from '@/lib/api/types';
import { HttpStatusError } from '@/lib/api/errors';
import {
  KeptTakes,
  UNHEARD_LIMIT,
  memoryTakeStore,
  persistentTakeStore,
  type DiskTakeStore,
  type HeldTake,
  type TakeStore,
} from './keptTakes';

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

/**
 * The page's storage as a disk that is full (every write refused, as the web view refuses it) or has room; a room
 * reserved ahead by the shell that has room or none. The takes of both outlive the page; a store made anew over the
 * same two stands for the next run of the app.
 */
function disks(pageFull: boolean, roomLeft: boolean) {
  const page = new Map<string, unknown>();
  const room = new Map<string, HeldTake>();
  const openDb = async () =>
    ({
      transaction: () => {
        const tx = {
          oncomplete: null as null | (() => void),
          onerror: null as null | (() => void),
          onabort: null as null | (() => void),
          error: null as unknown,
          objectStore: () => ({
            put: (record: { id: string }) => {
              const req = { result: undefined };
              queueMicrotask(() => {
                if (pageFull) {
                  tx.error = new DOMException('The quota has been exceeded.', 'QuotaExceededError');
                  tx.onabort?.();
                } else {
                  page.set(record.id, record);
                  tx.oncomplete?.();
                }
              });
              return req;
            },
            getAll: () => {
              const req = { result: [...page.values()] };
              queueMicrotask(() => tx.oncomplete?.());
              return req;
            },
            delete: (id: string) => {
              page.delete(id);
              queueMicrotask(() => tx.oncomplete?.());
              return {};
            },
          }),
        };
        return tx;
      },
    }) as unknown as IDBDatabase;
  const reserve: DiskTakeStore = {
    put: async (t) => {
      if (!roomLeft) throw new Error('the take does not fit in the room reserved for kept takes');
      room.set(t.id, t);
    },
    list: async () => [...room.values()],
    remove: async (id) => void room.delete(id),
  };
  return { page, room, store: () => persistentTakeStore(reserve, openDb) };
}

describe('where a take is held', () => {
  it.each([
    { disk: 'with room', pageFull: false, roomLeft: true, where: 'disk', inPage: 1, inRoom: 0, nextRun: ['a.wav'] },
    { disk: 'full', pageFull: true, roomLeft: true, where: 'disk', inPage: 0, inRoom: 1, nextRun: ['a.wav'] },
    // Written nowhere lasting: said so, and gone with the page.
    { disk: 'full, and no room reserved', pageFull: true, roomLeft: false, where: 'memory', inPage: 0, inRoom: 0, nextRun: [] },
  ])('a disk $disk: $where', async ({ pageFull, roomLeft, where, inPage, inRoom, nextRun }) => {
    const d = disks(pageFull, roomLeft);
    const api = backend(['down']);
    const kept = new KeptTakes(api.upload, () => {}, d.store(), [100]);
    const send = kept.hold(take('a.wav', 16), 'dictation', 1000);
    expect(await send.keep()).toBe(where);
    expect([d.page.size, d.room.size]).toEqual([inPage, inRoom]);
    kept.dispose(); // the app quit

    const next = d.store();
    expect(await ids(next)).toEqual(nextRun);
    const stored: string[] = [];
    const again = new KeptTakes(backend([]).upload, (c) => stored.push(c.id), next, [100]);
    again.resume();
    await vi.advanceTimersByTimeAsync(100);
    expect(stored).toHaveLength(nextRun.length);
    expect([d.page.size, d.room.size, (await next.list()).length]).toEqual([0, 0, 0]);
  });
});

describe('a take stored without its words because they were cut off', () => {
  const cut: Capture['transcription_error'] = { kind: 'interrupted', detail: 'The recognition stopped when the client left' };
  const captureOf = (error: Capture['transcription_error']) => ({ id: 'cap-1', source: 'dictation', transcription_error: error }) as Capture;

  it('keeps its copy and is sent again under its id until its words come', async () => {
    const store = memoryTakeStore('disk');
    const answers = [captureOf(cut), captureOf(cut), captureOf(null)];
    const sent: string[] = [];
    const stored: Capture[] = [];
    const kept = new KeptTakes(
      async (_file, _source, _at, takeId) => (sent.push(takeId), answers.shift() ?? captureOf(null)),
      (c) => stored.push(c),
      store,
      [100],
    );
    const send = kept.hold(take('a.wav'), 'dictation', 1000);
    // The first send's answer: stored, without its words.
    expect(kept.keepsForItsWords(send, captureOf(cut))).toBe(true);
    await send.keep();
    await vi.advanceTimersByTimeAsync(100);
    expect(await ids(store)).toEqual(['a.wav']);
    await vi.advanceTimersByTimeAsync(100);
    await vi.advanceTimersByTimeAsync(100);
    expect(sent).toEqual([send.id, send.id, send.id]);
    expect(stored.map((c) => c.transcription_error ?? null)).toEqual([cut, cut, null]);
    expect(await ids(store)).toEqual([]);
    expect(kept.holding).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent).toHaveLength(3);
  });

  it.each([
    ['its words', null, false],
    ['no recognition for its language', { kind: 'language', detail: 'x' }, false],
    ['a failing recogniser', { kind: 'failed', detail: 'x' }, false],
    ['a recording kept while the recogniser was busy', { kind: 'busy', detail: 'x' }, false],
    ['its recognition cut off', cut, true],
  ])('a first answer with %s: the copy kept: %s', (_what, error, keep) => {
    const kept = new KeptTakes(backend([]).upload, () => {}, memoryTakeStore('disk'));
    expect(kept.keepsForItsWords(kept.hold(take('a.wav'), 'dictation', 1000), captureOf(error))).toBe(keep);
  });

  it(`gives up after ${UNHEARD_LIMIT} answers without its words: the backend cannot hear it again`, async () => {
    const store = memoryTakeStore('disk');
    let sends = 0;
    const kept = new KeptTakes(async () => (sends++, captureOf(cut)), () => {}, store, [100]);
    await kept.hold(take('a.wav'), 'dictation', 1000).keep();
    await vi.advanceTimersByTimeAsync(100 * (UNHEARD_LIMIT + 3));
    expect(sends).toBe(UNHEARD_LIMIT);
    expect(await ids(store)).toEqual([]);
  });
});
