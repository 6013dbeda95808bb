import type { Capture, CaptureSource } from '@/lib/api/types';
import { statusOf } from '@/lib/api/errors';
import { getIpc } from '@/platform/bridge';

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

/**
 * Where a held take was written: where it outlives the app ('disk'), or in the page's memory only, where it lasts as
 * long as the page ('memory').
 */
export type HeldWhere = 'disk' | 'memory';

/** Where held takes are written; every operation settles, and a failed one is said in its promise. */
export interface TakeStore {
  put(take: HeldTake): Promise<HeldWhere>;
  list(): Promise<HeldTake[]>;
  remove(id: string): Promise<void>;
}

/** Takes in a map; tests have it stand for a store on disk (`where`). */
export function memoryTakeStore(where: HeldWhere = 'memory'): TakeStore {
  const takes = new Map<string, HeldTake>();
  return {
    put: async (take) => (takes.set(take.id, take), where),
    list: async () => [...takes.values()],
    remove: async (id) => void takes.delete(id),
  };
}

/** A store that keeps its takes on disk, written in one piece or not at all. */
export interface DiskTakeStore {
  put(take: HeldTake): Promise<void>;
  list(): Promise<HeldTake[]>;
  remove(id: string): Promise<void>;
}

type ShellInvoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

interface ReservedTake {
  id: string;
  meta: { name?: string; source?: CaptureSource; recordedAt?: number; type?: string } | null;
  audio: string;
}

function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/**
 * The room the app's shell reserves in the data folder when it starts: blocks taken from the disk ahead, so that a
 * full disk does not refuse a take written there. Outside the app there is none (every call fails).
 */
export function shellTakeRoom(invoke: ShellInvoke): DiskTakeStore {
  return {
    async put(take) {
      const audio = new Uint8Array(await take.audio.arrayBuffer());
      const meta = { name: take.name, source: take.source, recordedAt: take.recordedAt, type: take.audio.type };
      await invoke('hold_kept_take', { id: take.id, meta, audio });
    },
    async list() {
      const takes = await invoke<ReservedTake[]>('list_kept_takes');
      return takes.map(({ id, meta, audio }) => ({
        id,
        audio: new Blob([fromBase64(audio)], { type: meta?.type ?? 'audio/wav' }),
        name: meta?.name ?? `dictation-${meta?.recordedAt ?? 0}.wav`,
        source: meta?.source ?? 'dictation',
        recordedAt: meta?.recordedAt ?? 0,
      }));
    },
    remove: (id) => invoke('drop_kept_take', { id }),
  };
}

function appTakeRoom(): DiskTakeStore | null {
  const ipc = getIpc();
  return ipc ? shellTakeRoom((cmd, args) => ipc.invoke(cmd, args)) : null;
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
 * The page's persistent storage, shared by the app's pages and kept across its runs. That storage lives in the
 * data folder, so a full disk refuses it: a take it cannot write goes to the room the app reserved for takes, and
 * only a take neither can write (no such storage, a reserve too small or never made) is held in memory, where it
 * lasts as long as the page.
 */
export function persistentTakeStore(
  room: DiskTakeStore | null = appTakeRoom(),
  openDb: () => Promise<IDBDatabase> = openTakesDb,
): TakeStore {
  const memory = memoryTakeStore();
  // Takes known to be in the room (written there, or found there): only those are dropped from it.
  const inRoom = new Set<string>();
  const db: Promise<IDBDatabase | null> =
    typeof indexedDB === 'undefined' && openDb === openTakesDb
      ? Promise.resolve(null)
      : openDb().catch((e) => {
          console.warn('[dictate] takes cannot be stored in the page:', e);
          return null;
        });
  const intoRoom = async (take: HeldTake): Promise<HeldWhere> => {
    if (room) {
      try {
        await room.put(take);
        inRoom.add(take.id);
        return 'disk';
      } catch (e) {
        console.warn('[dictate] a take could not be written to the room reserved for takes; it is held in memory:', e);
      }
    }
    return memory.put(take);
  };
  return {
    async put(take) {
      const store = await db;
      if (!store) return intoRoom(take);
      try {
        const record: TakeRecord = { ...take, audio: await take.audio.arrayBuffer(), type: take.audio.type };
        await transact(store, 'readwrite', (s) => s.put(record));
        return 'disk';
      } catch (e) {
        console.warn('[dictate] a take could not be stored in the page:', e);
        return intoRoom(take);
      }
    },
    async list() {
      const store = await db;
      const held = await memory.list();
      const reserved = room
        ? await room.list().catch((e) => {
            console.warn('[dictate] the room reserved for takes cannot be read:', e);
            return [];
          })
        : [];
      for (const take of reserved) inRoom.add(take.id);
      let stored: HeldTake[] = [];
      if (store) {
        const records = await transact(store, 'readonly', (s) => s.getAll() as IDBRequest<TakeRecord[]>);
        stored = records.map(({ type, audio, ...take }) => ({ ...take, audio: new Blob([audio], { type }) }));
      }
      const seen = new Set<string>();
      return [...stored, ...reserved, ...held].filter((t) => !seen.has(t.id) && seen.add(t.id));
    },
    async remove(id) {
      const store = await db;
      await memory.remove(id);
      if (room && inRoom.has(id)) {
        await room.remove(id);
        inRoom.delete(id);
      }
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

/**
 * A take stored without its words because its recognition was cut off (its client left, the server stopped): sent
 * again under its id, the backend hears it again, so the copy is kept until its words come.
 */
export function awaitsItsWords(capture: Capture): boolean {
  return capture.transcription_error?.kind === 'interrupted';
}

/** Answers of a take stored without its words, after which its copy goes: the backend cannot hear it again. */
export const UNHEARD_LIMIT = 5;

/** One take's first send: what becomes of the held copy once the send has ended. */
export interface HeldSend {
  /** The take's own id, sent with every offer of it. */
  id: string;
  /** Stored by the backend with its words (or refused for good): the copy goes. */
  done(): Promise<void>;
  /** The backend could not take it, or took it without its words: the copy is offered again. Says where it is held. */
  keep(): Promise<HeldWhere>;
}

/**
 * Takes the backend did not take in. Each take is written to the store before its first send, so that a quit or
 * crash of the app during that send or afterwards leaves it there; held takes are offered again, oldest first,
 * dated when they ended, until the backend stores them with their words. Held takes of every page and every
 * earlier run are offered; a take offered twice (by two pages, or after an answer that was lost) is stored once by
 * the backend. A take stored later is never pasted: by then the user has moved on; it appears in the Captures list.
 */
export class KeptTakes {
  private readonly inFlight = new Set<string>();
  // How often each take came back stored without its words, in this page.
  private readonly unheard = new Map<string, number>();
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
    const saved: Promise<HeldWhere> = this.store.put({ id, audio: file, name: file.name, source, recordedAt }).catch((e) => {
      console.warn('[dictate] a take could not be held:', e);
      return 'memory';
    });
    return {
      id,
      done: async () => {
        await saved;
        await this.store.remove(id).catch((e) => console.warn('[dictate] a stored take stays held:', e));
        this.inFlight.delete(id);
      },
      keep: async () => {
        const where = await saved;
        this.inFlight.delete(id);
        this.holding = true;
        this.schedule();
        return where;
      },
    };
  }

  /** Whether a take stored without its words is worth sending again; counts the answer. */
  private hearAgain(id: string, capture: Capture): boolean {
    if (!awaitsItsWords(capture)) return false;
    const answers = (this.unheard.get(id) ?? 0) + 1;
    this.unheard.set(id, answers);
    if (answers < UNHEARD_LIMIT) return true;
    console.warn('[dictate] a kept take stays without its words:', capture.transcription_error);
    return false;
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

  /** A take's first send was stored without its words: its copy is kept and offered again (see awaitsItsWords). */
  keepsForItsWords(send: HeldSend, capture: Capture): boolean {
    return this.hearAgain(send.id, capture);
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
      let unheard = false;
      for (const take of takes) {
        try {
          const file = new File([take.audio], take.name, { type: take.audio.type });
          const capture = await this.upload(file, take.source, take.recordedAt, take.id);
          if (this.hearAgain(take.id, capture)) {
            // Stored, without its words yet: shown as it is, and offered again later.
            unheard = true;
            this.onStored(capture);
            continue;
          }
          await this.store.remove(take.id);
          this.unheard.delete(take.id);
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
      if (unheard && !left) {
        this.tries += 1;
        left = true;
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
