/**
 * The one way the page opens a server-sent event stream.
 *
 * The web view keeps only a handful of connections per host (six in WebKitGTK), and an open stream holds one of
 * them for as long as it lives. With a stream per pending generation plus a download or two, the plain requests of
 * the screens would queue behind the streams and a list would hang until a generation ends. So at most
 * `MAX_OPEN_STREAMS_PER_ORIGIN` streams are open per origin; further ones wait in order of opening and start when one
 * closes. A waiting stream loses nothing that matters: every stream of the backend begins with the current state.
 */

export const MAX_OPEN_STREAMS_PER_ORIGIN = 3;

export interface EventStreamOptions<T> {
  /** Each unnamed message whose data is JSON. */
  onMessage: (data: T, stream: EventStreamHandle) => void;
  /** A network error of the stream. */
  onError?: (event: Event, stream: EventStreamHandle) => void;
  /** Data that is not JSON; ignored when not given. */
  onParseError?: (text: string, error: unknown) => void;
  /** Close on the first error (the default), or let the web view reconnect by itself. */
  closeOnError?: boolean;
}

export interface EventStreamHandle {
  readonly url: string;
  /** True once closed by the reader or by an error; a closed stream never calls back again. */
  readonly closed: boolean;
  /** True while it waits for a free connection. */
  readonly waiting: boolean;
  close(): void;
}

interface Entry {
  origin: string;
  start(): void;
  handle: EventStreamHandle;
}

const open = new Map<string, Set<Entry>>();
const waiting = new Map<string, Entry[]>();

function originOf(url: string): string {
  try {
    return new URL(url, globalThis.location?.href).origin;
  } catch {
    return url;
  }
}

function release(entry: Entry) {
  const live = open.get(entry.origin);
  if (live?.delete(entry)) {
    const queue = waiting.get(entry.origin);
    const next = queue?.shift();
    if (next) {
      live.add(next);
      next.start();
    }
  } else {
    const queue = waiting.get(entry.origin);
    const at = queue?.indexOf(entry) ?? -1;
    if (queue && at >= 0) queue.splice(at, 1);
  }
}

export function openEventStream<T = unknown>(url: string, options: EventStreamOptions<T>): EventStreamHandle {
  const closeOnError = options.closeOnError ?? true;
  let source: EventSource | null = null;
  let closed = false;
  let started = false;

  const handle: EventStreamHandle = {
    url,
    get closed() {
      return closed;
    },
    get waiting() {
      return !closed && !started;
    },
    close() {
      if (closed) return;
      closed = true;
      source?.close();
      source = null;
      release(entry);
    },
  };

  const entry: Entry = {
    origin: originOf(url),
    handle,
    start() {
      if (closed || started) return;
      started = true;
      const es = new EventSource(url);
      source = es;
      es.onmessage = (event: MessageEvent) => {
        if (closed) return;
        let data: T;
        try {
          data = JSON.parse(String(event.data)) as T;
        } catch (error) {
          options.onParseError?.(String(event.data), error);
          return;
        }
        options.onMessage(data, handle);
      };
      es.onerror = (event: Event) => {
        if (closed) return;
        if (closeOnError) handle.close();
        options.onError?.(event, handle);
      };
    },
  };

  let live = open.get(entry.origin);
  if (!live) {
    live = new Set();
    open.set(entry.origin, live);
  }
  if (live.size < MAX_OPEN_STREAMS_PER_ORIGIN) {
    live.add(entry);
    entry.start();
  } else {
    const queue = waiting.get(entry.origin) ?? [];
    queue.push(entry);
    waiting.set(entry.origin, queue);
  }
  return handle;
}

/** Counts for tests and diagnostics. */
export function eventStreamCounts(url: string): { open: number; waiting: number } {
  const origin = originOf(url);
  return { open: open.get(origin)?.size ?? 0, waiting: waiting.get(origin)?.length ?? 0 };
}
