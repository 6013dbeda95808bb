import { errorText, type QuillmarIpc } from './bridge';

export interface UpdateStatus {
  checking: boolean;
  available: boolean;
  version?: string;
  downloading: boolean;
  installing: boolean;
  readyToInstall: boolean;
  totalBytes?: number;
  downloadedBytes?: number;
  downloadProgress?: number;
  error?: string;
}

export interface FoundUpdate {
  version: string;
  [key: string]: unknown;
}

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

/** The updater and process plug-ins, by role. */
export interface UpdaterBackend {
  check(): Promise<FoundUpdate | null>;
  download(update: FoundUpdate, onEvent: (e: DownloadEvent) => void): Promise<void>;
  install(update: FoundUpdate): Promise<void>;
  restart(): Promise<void>;
}

const IDLE: UpdateStatus = {
  checking: false,
  available: false,
  downloading: false,
  installing: false,
  readyToInstall: false,
};

const clampPercent = (n: number) => Math.min(100, Math.max(0, n));

/**
 * The one update manager of the page. The shell's check answers nothing both for "no newer release" and for a
 * release service without a manifest (404); every failure of the check is shown, whatever its text says.
 */
export class UpdateManager {
  private status: UpdateStatus = { ...IDLE };
  private update: FoundUpdate | null = null;
  private readonly subscribers = new Set<(s: UpdateStatus) => void>();

  constructor(
    private readonly backend: UpdaterBackend,
    private readonly userAgent: () => string = () => navigator.userAgent,
  ) {}

  subscribe(callback: (s: UpdateStatus) => void): () => void {
    this.subscribers.add(callback);
    callback(this.status);
    return () => {
      this.subscribers.delete(callback);
    };
  }

  getStatus(): UpdateStatus {
    return { ...this.status };
  }

  private set(next: UpdateStatus) {
    this.status = next;
    for (const s of [...this.subscribers]) s(next);
  }

  async checkForUpdates(): Promise<void> {
    // A check now would drop the update that is being fetched or waits to be installed.
    const { downloading, installing, readyToInstall } = this.status;
    if (downloading || installing || readyToInstall) return;
    const { error: _dropped, ...rest } = this.status;
    this.set({ ...rest, checking: true });
    try {
      const found = await this.backend.check();
      if (found) {
        this.update = found;
        this.set({ ...IDLE, available: true, version: found.version });
      } else {
        this.update = null;
        this.set({ ...IDLE });
      }
    } catch (e) {
      this.update = null;
      this.set({ ...IDLE, error: errorText(e) });
    }
  }

  async downloadAndInstall(): Promise<void> {
    const update = this.update;
    if (!update) return;
    const { downloading, installing, readyToInstall } = this.status;
    if (downloading || installing || readyToInstall) return;
    const { error: _dropped, ...rest } = this.status;
    this.set({ ...rest, downloading: true });
    let total = 0;
    let received = 0;
    try {
      await this.backend.download(update, (e) => {
        if (e.event === 'Started') {
          total = e.data?.contentLength ?? 0;
          received = 0;
          this.set({ ...this.status, downloading: true, totalBytes: total, downloadedBytes: 0, downloadProgress: 0 });
        } else if (e.event === 'Progress') {
          received += e.data.chunkLength;
          const next: UpdateStatus = { ...this.status, downloadedBytes: received };
          if (total > 0) next.downloadProgress = clampPercent(Math.round((received / total) * 100));
          else delete next.downloadProgress;
          this.set(next);
        } else if (e.event === 'Finished') {
          this.set({ ...this.status, downloading: false, readyToInstall: true, downloadProgress: 100 });
        }
      });
    } catch (e) {
      const {
        downloadProgress: _p,
        downloadedBytes: _d,
        totalBytes: _t,
        ...kept
      } = this.status;
      this.set({
        ...kept,
        downloading: false,
        installing: false,
        readyToInstall: false,
        error: messageOr(e, 'Failed to download update'),
      });
    }
  }

  async restartAndInstall(): Promise<void> {
    const update = this.update;
    if (!update || this.status.installing) return;
    const { error: _dropped, ...rest } = this.status;
    this.set({ ...rest, installing: true });
    try {
      await this.backend.install(update);
      if (!this.userAgent().includes('Windows')) await this.backend.restart();
    } catch (e) {
      this.set({ ...this.status, installing: false, error: messageOr(e, 'Failed to install update') });
    }
  }
}

function messageOr(e: unknown, fallback: string): string {
  const text = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  return text || fallback;
}

/**
 * The shell's updater plug-in. Download progress arrives as "updater://download-progress" events
 * while "plugin:updater|download" runs; the invocation resolves after the "Finished" event.
 */
export function nativeUpdaterBackend(ipc: QuillmarIpc): UpdaterBackend {
  return {
    async check() {
      // null: nothing newer, or no release published (the shell logs which).
      const answer = await ipc.invoke<FoundUpdate | null>('plugin:updater|check');
      if (answer === null || answer === undefined) return null;
      if (typeof answer.version !== 'string') throw new Error('The update check answered without a version');
      return answer;
    },
    async download(update, onEvent) {
      const unlisten = await ipc.listen<DownloadEvent>('updater://download-progress', (e) => onEvent(e.payload));
      try {
        await ipc.invoke('plugin:updater|download', { update });
      } finally {
        unlisten();
      }
    },
    async install(update) {
      await ipc.invoke('plugin:updater|install', { update });
    },
    async restart() {
      await ipc.invoke('plugin:process|restart');
    },
  };
}

export const browserUpdaterBackend: UpdaterBackend = {
  check: async () => null,
  download: async () => {},
  install: async () => {},
  restart: async () => {},
};
