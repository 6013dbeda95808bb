import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeEventSource, installFakeEventSource } from '@/test/fakeEventSource';
import { MAX_OPEN_STREAMS_PER_ORIGIN, eventStreamCounts, openEventStream, type EventStreamHandle } from './eventStream';

const handles: EventStreamHandle[] = [];
const openOne = (url: string, opts: Partial<Parameters<typeof openEventStream>[1]> = {}) => {
  const h = openEventStream(url, { onMessage: () => {}, ...opts });
  handles.push(h);
  return h;
};

beforeEach(() => {
  installFakeEventSource();
});
afterEach(() => {
  handles.splice(0).forEach((h) => h.close());
  vi.unstubAllGlobals();
});

describe('openEventStream', () => {
  it('hands parsed JSON to the reader and passes non-JSON data to the parse handler only', () => {
    const got: unknown[] = [];
    const bad: string[] = [];
    openOne('http://127.0.0.1:17493/a', { onMessage: (d) => got.push(d), onParseError: (t) => bad.push(t) });
    const es = FakeEventSource.byUrl('/a');
    es.emit({ status: 'generating' });
    es.emit('not json');
    es.emit({ status: 'completed' });
    expect(got).toEqual([{ status: 'generating' }, { status: 'completed' }]);
    expect(bad).toEqual(['not json']);
    expect(es.closed).toBe(false);
  });

  it.each([
    { closeOnError: undefined, closedAfterError: true },
    { closeOnError: true, closedAfterError: true },
    { closeOnError: false, closedAfterError: false },
  ])('closeOnError=$closeOnError: closed after an error is $closedAfterError', ({ closeOnError, closedAfterError }) => {
    const onError = vi.fn();
    const h = openOne('http://127.0.0.1:17493/e', { onError, closeOnError });
    FakeEventSource.byUrl('/e').fail();
    expect(onError).toHaveBeenCalledTimes(1);
    expect(h.closed).toBe(closedAfterError);
    expect(FakeEventSource.instances[0].closed).toBe(closedAfterError);
  });

  it('calls nothing after close', () => {
    const onMessage = vi.fn();
    const h = openOne('http://127.0.0.1:17493/c', { onMessage });
    const es = FakeEventSource.instances[0];
    h.close();
    h.close();
    es.emit({ x: 1 });
    es.fail();
    expect(onMessage).not.toHaveBeenCalled();
    expect(es.closed).toBe(true);
  });

  it('keeps connections free for requests: extra streams wait and open in order as others close', () => {
    const base = 'http://127.0.0.1:17493/s/';
    const hs = Array.from({ length: MAX_OPEN_STREAMS_PER_ORIGIN + 3 }, (_, i) => openOne(base + i));
    expect(FakeEventSource.open()).toHaveLength(MAX_OPEN_STREAMS_PER_ORIGIN);
    expect(eventStreamCounts(base)).toEqual({ open: MAX_OPEN_STREAMS_PER_ORIGIN, waiting: 3 });
    expect(hs[MAX_OPEN_STREAMS_PER_ORIGIN].waiting).toBe(true);

    // A waiting stream closed before its turn never opens.
    hs[MAX_OPEN_STREAMS_PER_ORIGIN].close();
    // A stream that ends by an error frees its connection as well.
    FakeEventSource.byUrl('/s/0').fail();
    hs[1].close();
    const opened = FakeEventSource.open().map((s) => s.url.split('/').pop());
    expect(opened).toEqual(['2', String(MAX_OPEN_STREAMS_PER_ORIGIN + 1), String(MAX_OPEN_STREAMS_PER_ORIGIN + 2)]);
    expect(eventStreamCounts(base)).toEqual({ open: MAX_OPEN_STREAMS_PER_ORIGIN, waiting: 0 });
  });

  it('counts each origin on its own', () => {
    for (let i = 0; i < MAX_OPEN_STREAMS_PER_ORIGIN; i++) openOne(`http://127.0.0.1:17493/x${i}`);
    openOne('http://127.0.0.1:9999/other');
    expect(FakeEventSource.byUrl('/other').closed).toBe(false);
  });
});
