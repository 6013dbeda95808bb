// The native shell injects this object into every page of the app's origin before any script runs.
// Everything that reaches the shell goes through here, so a change of the bridge touches one folder.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface QuillmarIpc {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
}

declare global {
  interface Window {
    __QUILLMAR_IPC__?: QuillmarIpc;
    __quillmarServerStartedByApp?: boolean;
  }
}

export function getIpc(): QuillmarIpc | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUILLMAR_IPC__;
}

/** The error text the shell rejected with, whatever shape the rejection took. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
