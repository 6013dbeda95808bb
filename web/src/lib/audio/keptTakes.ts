import type { Capture, CaptureSource } from '@/lib/api/types';
import { statusOf } from '@/lib/api/errors';

/**
 * Whether a refused upload may be offered again: the backend could not be reached, or failed on its side. A
 * refusal of the take itself (audio it cannot read, a bad field) is final.
 */
export function mayTryAgain(error: unknown): boolean {
  const status = statusOf(error);
  return status === undefined || status >= 500 || status === 408 || status === 429;
}

/** Waits before each new offer of the held takes: soon at first, then every 10 s (a refused connection is cheap). */
export const KEPT_RETRY_MS = [2000, 5000, 10000];

/** A take as the page holds it until the backend has stored it. */
export interface HeldTake {
  id: string;
  audio: Blob;
  name: string;
  source: CaptureSource;
  /** When the take ended, in milliseconds since the epoch: its capture is dated so, however late it is stored. */
  recordedAt: number;
}

/** Where held takes are written; every operation settles, and a failed one is said in its promise. */
export interface TakeStore {
  put(take: HeldTake): Promise<void>;
  list(): Promise<HeldTake[]>;
  remove(id: string): Promise<void>;
}

export function memoryTakeStore(): TakeStore {
  const takes = new Map<string, HeldTake>();
  return {
    put: async (take) => void takes.set(take.id, take),
    list: async () => [...takes.values()],
    remove: async (id) => void takes.delete(id),
  };
}

const DB_NAME = 'quillmar-takes';
const TAKES = 'takes';

/** What a take is written as: its audio as plain bytes, which every storage engine keeps as they are. */
interface TakeRecord extends Omit<HeldTake, 'audio'> {
  audio: ArrayBuffer;
  type: string;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function openTakesDb(): Promise<IDBDatabase> {
  const open = indexedDB.open(DB_NAME, 1);
  open.onupgradeneeded = () => open.result.createObjectStore(TAKES, { keyPath: 'id' });
  return request(open);
}

/** One transaction; settles once it is committed (a write is on disk then), not when its request succeeds. */
function transact<T>(db: IDBDatabase, mode: IDBTransactionMode, op: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    const tx = db.transaction(TAKES, mode, { durability: 'strict' });
    const req = op(tx.objectStore(TAKES));
    tx.oncomplete = () => resolve(req.result);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('the transaction was aborted'));
  });
}

/**
 * The page's persistent storage, shared by the app's pages and kept across its runs; takes it cannot write (no
 * such storage, a full disk) are held in memory, where they last as long as the page.
 */
export function persistentTakeStore(): TakeStore {
  const memory = memoryTakeStore();
  const db: Promise<IDBDatabase | null> =
    typeof indexedDB === 'undefined'
      ? Promise.resolve(null)
      : openTakesDb().catch((e) => {
          console.warn('[dictate] takes cannot be stored in the page; they are held in memory:', e);
          return null;
        });
  return {
    async put(take) {
      const store = await db;
      if (!store) return memory.put(take);
      try {
        const record: TakeRecord = { ...take, audio: await take.audio.arrayBuffer(), type: take.audio.type };
        await transact(store, 'readwrite', (s) => s.put(record));
      } catch (e) {
        console.warn('[dictate] a take could not be stored in the page; it is held in memory:', e);
        await memory.put(take);
      }
    },
    async list() {
      const store = await db;
      const held = await memory.list();
      if (!store) return held;
      const records = await transact(store, 'readonly', (s) => s.getAll() as IDBRequest<TakeRecord[]>);
      const stored = records.map(({ type, audio, ...take }) => ({ ...take, audio: new Blob([audio], { type }) }));
      return [...stored, ...held];
    },
    async remove(id) {
      const store = await db;
      await memory.remove(id);
      if (store) await transact(store, 'readwrite', (s) => s.delete(id));
    },
  };
}

let shared: TakeStore | null = null;
/** The store this page's capture flows hold their takes in. */
export function heldTakeStore(): TakeStore {
  shared ??= persistentTakeStore();
  return shared;
}
/** Tests give each case a store of its own. */
export function replaceHeldTakeStore(store: TakeStore | null): void {
  shared = store;
}

/** One take's first send: what becomes of the held copy once the send has ended. */
export interface HeldSend {
  /** The take's own id, sent with every offer of it. */
  id: string;
  /** Stored by the backend (or refused for good): the copy goes. */
  done(): Promise<void>;
  /** The backend could not take it: the copy is offered again until it is stored. */
  keep(): Promise<void>;
}

/**
 * Takes the backend did not take in. Each take is written to the store before its first send, so that a quit or
 * crash of the app during that send or afterwards leaves it there; held takes are offered again, oldest first,
 * dated when they ended, until the backend stores them. Held takes of every page and every earlier run are
 * offered; a take offered twice (by two pages, or after an answer that was lost) is stored once by the backend.
 * A take stored later is never pasted: by then the user has moved on; it appears in the Captures list.
 */
export class KeptTakes {
  private readonly inFlight = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private sending = false;
  private tries = 0;
  private again = false;
  /** Whether takes are known to be held: found at the start, or kept since, and not all stored yet. */
  holding = false;
  private disposed = false;

  constructor(
    private readonly upload: (file: File, source: CaptureSource, recordedAt: number, takeId: string) => Promise<Capture>,
    private readonly onStored: (capture: Capture) => void,
    private readonly store: TakeStore = heldTakeStore(),
    private readonly waits: number[] = KEPT_RETRY_MS,
  ) {}

  /** Writes a take before its first send. */
  hold(file: File, source: CaptureSource, recordedAt: number): HeldSend {
    const id = `${recordedAt}-${Math.random().toString(36).slice(2, 10)}`;
    this.inFlight.add(id);
    const saved = this.store
      .put({ id, audio: file, name: file.name, source, recordedAt })
      .catch((e) => console.warn('[dictate] a take could not be held:', e));
    return {
      id,
      done: async () => {
        await saved;
        await this.store.remove(id).catch((e) => console.warn('[dictate] a stored take stays held:', e));
        this.inFlight.delete(id);
      },
      keep: async () => {
        await saved;
        this.inFlight.delete(id);
        this.holding = true;
        this.schedule();
      },
    };
  }

  /** Offers the takes held from before (an earlier run of the app, a page that went away), if there are any. */
  resume(): void {
    void this.store
      .list()
      .then((takes) => {
        if (!takes.some((t) => !this.inFlight.has(t.id))) return;
        this.holding = true;
        this.schedule();
      })
      .catch((e) => console.warn('[dictate] held takes cannot be read:', e));
  }

  /** Offers the held takes now (the backend answered another request, say). */
  async flush(): Promise<void> {
    if (this.sending || this.disposed) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.sending = true;
    let left = false;
    try {
      const takes = (await this.store.list()).filter((t) => !this.inFlight.has(t.id));
      takes.sort((a, b) => a.recordedAt - b.recordedAt);
      for (const take of takes) {
        try {
          const file = new File([take.audio], take.name, { type: take.audio.type });
          const capture = await this.upload(file, take.source, take.recordedAt, take.id);
          await this.store.remove(take.id);
          this.tries = 0;
          this.onStored(capture);
        } catch (e) {
          if (mayTryAgain(e)) {
            this.tries += 1;
            left = true;
            break;
          }
          console.warn('[dictate] a kept take was refused:', e);
          await this.store.remove(take.id).catch(() => {});
        }
      }
    } catch (e) {
      console.warn('[dictate] held takes cannot be read:', e);
      left = true;
    } finally {
      this.sending = false;
    }
    this.holding = left || this.again;
    // A take held while this ran may not have been in its list.
    if (left || this.again) {
      this.again = false;
      this.schedule();
    }
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    if (this.sending) this.again = true;
    if (this.timer || this.sending || this.disposed) return;
    const wait = this.waits[Math.min(this.tries, this.waits.length - 1)];
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, wait);
  }
}
