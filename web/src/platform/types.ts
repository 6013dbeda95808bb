import type { UpdateManager } from './updater';

export interface OutputDeviceInfo {
  id: string;
  name: string;
  is_default: boolean;
}

export interface ServerLogLine {
  stream: 'stdout' | 'stderr';
  line: string;
}

export interface SaveFilter {
  name: string;
  extensions: string[];
}

export interface PlatformAudio {
  isSystemAudioSupported(): Promise<boolean>;
  startSystemAudioCapture(maxDurationSecs: number): Promise<void>;
  stopSystemAudioCapture(): Promise<Blob>;
  listOutputDevices(): Promise<OutputDeviceInfo[]>;
  playToDevices(audio: ArrayBuffer | Uint8Array, deviceIds: string[]): Promise<void>;
  stopPlayback(): void;
}

export interface PlatformFilesystem {
  /** The path written to, or null when the user cancelled the dialog (nothing is written then). */
  saveFile(defaultPath: string, blob: Blob, filters?: SaveFilter[]): Promise<string | null>;
  openPath(path: string): Promise<void>;
  pickDirectory(title: string): Promise<string | null>;
}

export interface PlatformLifecycle {
  startServer(remote?: boolean, modelsDir?: string | null): Promise<string>;
  stopServer(): Promise<void>;
  restartServer(modelsDir?: string | null): Promise<string>;
  setKeepServerRunning(keep: boolean): Promise<void>;
  setupWindowCloseHandler(): Promise<void>;
  subscribeToServerLogs(callback: (line: ServerLogLine) => void): () => void;
  onServerReady?: () => void;
}

export interface PlatformMetadata {
  getVersion(): Promise<string>;
  isNativeShell: boolean;
}

/**
 * Commands and events the screens use directly (dictation, hotkey, permissions). `listen` subscribes at once
 * and returns the unsubscribe function before the shell confirms.
 */
export interface PlatformShell {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): () => void;
  emit(event: string, payload?: unknown): Promise<void>;
}

export interface Platform {
  audio: PlatformAudio;
  filesystem: PlatformFilesystem;
  lifecycle: PlatformLifecycle;
  metadata: PlatformMetadata;
  updater: UpdateManager;
  shell: PlatformShell;
}
