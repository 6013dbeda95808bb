import { QueryClient } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openEventStream, MAX_OPEN_STREAMS_PER_ORIGIN, type EventStreamHandle } from '@/lib/sse/eventStream';
import { FakeEventSource, installFakeEventSource } from '@/test/fakeEventSource';
import { queryKeys } from './keys';
import { CHANGE_BATCH_MS, RECONNECT_DELAYS_MS, followServerChanges } from './serverChanges';

const base = 'http://127.0.0.1:17493';

function seeded() {
  const c = new QueryClient({ defaultOptions: { queries: { retry: false, queryFn: async () => ({}) } } });
  for (const k of [queryKeys.profiles(), queryKeys.history({ limit: 20, offset: 0 }), queryKeys.captures(), queryKeys.stories()])
    c.setQueryData(k, {});
  return c;
}
const stale = (c: QueryClient) =>
  c
    .getQueryCache()
    .getAll()
    .filter((q) => q.state.isInvalidated)
    .map((q) => String(q.queryKey[0]))
    .sort();

let stop: (() => void) | undefined;
beforeEach(() => {
  vi.useFakeTimers();
  installFakeEventSource();
});
afterEach(() => {
  stop?.();
  stop = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('following the backend changes', () => {
  it('marks what the named kinds reach as stale, once for changes that arrive together', async () => {
    const c = seeded();
    const invalidate = vi.spyOn(c, 'invalidateQueries');
    stop = followServerChanges(c, base);
    const es = FakeEventSource.byUrl('/events/changes');
    es.emit({ revision: 4, kinds: [] });
    es.emit({ revision: 5, kinds: ['captures'] });
    es.emit({ revision: 6, kinds: ['generations'] });
    es.emit('not json');
    expect(stale(c)).toEqual([]);
    await vi.advanceTimersByTimeAsync(CHANGE_BATCH_MS);
    expect(stale(c)).toEqual(['captures', 'history', 'profiles', 'stories']);
    expect(invalidate).toHaveBeenCalledTimes(1);
  });

  it('the first message of a stream opened at once refreshes nothing; after a break it refreshes everything', async () => {
    const c = seeded();
    stop = followServerChanges(c, base);
    FakeEventSource.byUrl('/events/changes').emit({ revision: 1, kinds: [] });
    await vi.advanceTimersByTimeAsync(CHANGE_BATCH_MS);
    expect(stale(c)).toEqual([]);

    FakeEventSource.byUrl('/events/changes').fail();
    expect(FakeEventSource.open()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAYS_MS[0]);
    const again = FakeEventSource.byUrl('/events/changes');
    again.emit({ revision: 9, kinds: [] });
    await vi.advanceTimersByTimeAsync(CHANGE_BATCH_MS);
    expect(stale(c)).toEqual(['captures', 'history', 'profiles', 'stories']);
  });

  it('connects again later and later while the backend is away, and not at all once stopped', async () => {
    stop = followServerChanges(seeded(), base);
    for (const delay of [...RECONNECT_DELAYS_MS, RECONNECT_DELAYS_MS.at(-1) as number]) {
      FakeEventSource.byUrl('/events/changes').fail();
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(FakeEventSource.open()).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(FakeEventSource.open()).toHaveLength(1);
    }
    FakeEventSource.byUrl('/events/changes').fail();
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeEventSource.open()).toHaveLength(0);
  });

  it('a stream that had to wait for a free connection refreshes everything when it opens', async () => {
    const c = seeded();
    const others: EventStreamHandle[] = [];
    for (let i = 0; i < MAX_OPEN_STREAMS_PER_ORIGIN; i++)
      others.push(openEventStream(`${base}/generate/g${i}/status`, { onMessage: () => {} }));
    stop = followServerChanges(c, base);
    expect(FakeEventSource.open().some((s) => s.url.endsWith('/events/changes'))).toBe(false);
    others[0].close();
    FakeEventSource.byUrl('/events/changes').emit({ revision: 3, kinds: [] });
    await vi.advanceTimersByTimeAsync(CHANGE_BATCH_MS);
    expect(stale(c)).toEqual(['captures', 'history', 'profiles', 'stories']);
    others.forEach((h) => h.close());
  });
});
