import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export const SERVER_PORT = 17493;
export const SERVER_STORE_KEY = 'quillmar-server';
// The host name under which a web view serves embedded assets over http(s) on some platforms;
// such a page has no server of its own, so its origin is never the backend.
const INTERNAL_ASSET_HOST = 'quillmar.localhost';

export function getDefaultServerUrl(): string {
  const fallback = `http://127.0.0.1:${SERVER_PORT}`;
  if (typeof window === 'undefined') return fallback;
  const { protocol, origin, hostname } = window.location;
  if ((protocol === 'http:' || protocol === 'https:') && origin && origin !== 'null' && hostname !== INTERNAL_ASSET_HOST) {
    return origin;
  }
  return fallback;
}

export function isLoopbackQuillmarServerUrl(url: string): boolean {
  try {
    const u = new URL(url);
    return u.port === String(SERVER_PORT) && ['127.0.0.1', 'localhost', '[::1]', '::1'].includes(u.hostname);
  } catch {
    return false;
  }
}

export type ServerMode = 'local' | 'remote';

export interface ServerState {
  serverUrl: string;
  isConnected: boolean;
  mode: ServerMode;
  keepServerRunningOnClose: boolean;
  customModelsDir: string | null;
  setServerUrl: (url: string) => void;
  setIsConnected: (connected: boolean) => void;
  setMode: (mode: ServerMode) => void;
  setKeepServerRunningOnClose: (keep: boolean) => void;
  setCustomModelsDir: (dir: string | null) => void;
}

type UrlListener = (url: string, previous: string) => void;
const urlListeners = new Set<UrlListener>();

/** Lets the query layer refetch everything when the backend address changes, without a cycle of imports. */
export function onServerUrlChange(listener: UrlListener): () => void {
  urlListeners.add(listener);
  return () => urlListeners.delete(listener);
}

export const useServerStore = create<ServerState>()(
  persist(
    (set, get) => ({
      serverUrl: getDefaultServerUrl(),
      isConnected: false,
      mode: 'local',
      keepServerRunningOnClose: false,
      customModelsDir: null,
      setServerUrl: (url) => {
        const previous = get().serverUrl;
        if (url === previous) return;
        set({ serverUrl: url });
        for (const l of [...urlListeners]) l(url, previous);
      },
      setIsConnected: (isConnected) => set({ isConnected }),
      setMode: (mode) => set({ mode }),
      setKeepServerRunningOnClose: (keepServerRunningOnClose) => set({ keepServerRunningOnClose }),
      setCustomModelsDir: (customModelsDir) => set({ customModelsDir }),
    }),
    {
      name: SERVER_STORE_KEY,
      version: 0,
      storage: createJSONStorage(() => localStorage),
    },
  ),
);
