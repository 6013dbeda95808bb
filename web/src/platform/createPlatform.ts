import { SIDEBAR_VERSION } from '@/lib/version';
import { errorText, getIpc, type QuillmarIpc, type Unlisten } from './bridge';
import { answerWindowCloseRequest } from './closeHandshake';
import type { Platform, PlatformLifecycle, ServerLogLine } from './types';
import { UpdateManager, browserUpdaterBackend, nativeUpdaterBackend } from './updater';
import { takeFolderPick } from './automatedPicks';

export const FALLBACK_VERSION = '0.1.0';

function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The bridge carries a Uint8Array beside the JSON text, not as numbers; the shell reads it as the list of byte values.
function toBytes(audio: ArrayBuffer | Uint8Array): Uint8Array {
  return audio instanceof Uint8Array ? audio : new Uint8Array(audio);
}

/**
 * Subscribes at once and hands back the unsubscribe function before the shell confirms; an
 * unsubscribe that comes first is carried out as soon as the confirmation arrives.
 */
export function listenDetached<T>(
  ipc: QuillmarIpc,
  event: string,
  handler: (payload: T) => void,
  onError: (e: unknown) => void,
): () => void {
  let unlisten: Unlisten | null = null;
  let cancelled = false;
  ipc
    .listen<T>(event, (e) => {
      if (!cancelled) handler(e.payload);
    })
    .then((fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    })
    .catch(onError);
  return () => {
    cancelled = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      fn();
    }
  };
}

function nativeLifecycle(ipc: QuillmarIpc): PlatformLifecycle {
  const lifecycle: PlatformLifecycle = {
    onServerReady: undefined,
    async startServer(remote = false, modelsDir) {
      const args: Record<string, unknown> = { remote };
      if (modelsDir != null) args.modelsDir = modelsDir;
      try {
        const url = await ipc.invoke<string>('start_server', args);
        console.log('Server started:', url);
        lifecycle.onServerReady?.();
        return url;
      } catch (e) {
        console.error('Failed to start server:', e);
        throw e;
      }
    },
    async stopServer() {
      try {
        await ipc.invoke('stop_server');
        console.log('Server stopped');
      } catch (e) {
        console.error('Failed to stop server:', e);
        throw e;
      }
    },
    async restartServer(modelsDir) {
      // An empty text is meaningful to the shell (it forgets the stored folder), so only null/undefined is left out.
      const args: Record<string, unknown> = {};
      if (modelsDir != null) args.modelsDir = modelsDir;
      try {
        const url = await ipc.invoke<string>('restart_server', args);
        console.log('Server restarted:', url);
        lifecycle.onServerReady?.();
        return url;
      } catch (e) {
        console.error('Failed to restart server:', e);
        throw e;
      }
    },
    async setKeepServerRunning(keep) {
      try {
        await ipc.invoke('set_keep_server_running', { keepRunning: keep });
      } catch (e) {
        console.error('Failed to set keep server running setting:', e);
        throw e;
      }
    },
    async setupWindowCloseHandler() {
      try {
        await ipc.listen('window-close-requested', () => {
          void answerWindowCloseRequest(ipc, () => lifecycle.stopServer());
        });
      } catch (e) {
        console.error('Failed to setup window close handler:', e);
      }
    },
    subscribeToServerLogs(callback) {
      return listenDetached<ServerLogLine>(ipc, 'server-log', callback, (e) =>
        console.error('Failed to subscribe to server logs:', e),
      );
    },
  };
  return lifecycle;
}

export function createNativePlatform(ipc: QuillmarIpc): Platform {
  return {
    audio: {
      isSystemAudioSupported: () => ipc.invoke<boolean>('is_system_audio_supported'),
      startSystemAudioCapture: async (maxDurationSecs) => {
        await ipc.invoke('start_system_audio_capture', { maxDurationSecs });
      },
      stopSystemAudioCapture: async () => {
        const b64 = await ipc.invoke<string>('stop_system_audio_capture');
        return new Blob([base64ToBytes(b64) as BlobPart], { type: 'audio/wav' });
      },
      listOutputDevices: () => ipc.invoke('list_audio_output_devices'),
      playToDevices: async (audio, deviceIds) => {
        await ipc.invoke('play_audio_to_devices', { audioData: toBytes(audio), deviceIds });
      },
      stopPlayback: () => {
        ipc.invoke('stop_audio_playback').catch((e) => console.error('Failed to stop audio playback:', e));
      },
    },
    filesystem: {
      async saveFile(defaultPath, blob, filters) {
        const path = await ipc.invoke<unknown>('plugin:dialog|save', {
          options: { defaultPath, filters: filters ?? [] },
        });
        if (path === null || path === undefined) return null; // the user cancelled
        if (typeof path !== 'string' || path === '') throw new Error('Failed to resolve save path from dialog');
        const data = new Uint8Array(await blob.arrayBuffer());
        await ipc.invoke('plugin:fs|write_file', { path, data });
        return path;
      },
      async openPath(path) {
        await ipc.invoke('plugin:shell|open', { path });
      },
      async pickDirectory(title) {
        const automated = takeFolderPick();
        if (automated !== undefined) return automated;
        const picked = await ipc.invoke<unknown>('plugin:dialog|open', { options: { directory: true, title } });
        if (Array.isArray(picked)) return typeof picked[0] === 'string' ? picked[0] : null;
        return typeof picked === 'string' ? picked : null;
      },
    },
    lifecycle: nativeLifecycle(ipc),
    metadata: {
      isNativeShell: true,
      async getVersion() {
        try {
          return await ipc.invoke<string>('plugin:app|version');
        } catch (e) {
          console.error('Failed to get version:', e);
          return FALLBACK_VERSION;
        }
      },
    },
    updater: new UpdateManager(nativeUpdaterBackend(ipc)),
    shell: {
      invoke: (cmd, args) => ipc.invoke(cmd, args),
      listen: (event, handler) =>
        listenDetached(ipc, event, handler, (e) => console.error(`Failed to listen to ${event}:`, e)),
      // Every emission goes to all windows; one that cannot be delivered is of no consequence to the sender.
      emit: (event, payload) => ipc.emit(event, payload).catch(() => {}),
    },
  };
}

const notInBrowser = (what: string) => () => Promise.reject(new Error(`${what} needs the Quillmar app`));

/** A plain browser tab: no shell, so native steps are skipped and files are handed to the browser. */
export function createBrowserPlatform(): Platform {
  return {
    audio: {
      isSystemAudioSupported: async () => false,
      startSystemAudioCapture: notInBrowser('System audio capture'),
      stopSystemAudioCapture: notInBrowser('System audio capture'),
      listOutputDevices: async () => [],
      playToDevices: notInBrowser('Playback on output devices'),
      stopPlayback: () => {},
    },
    filesystem: {
      async saveFile(defaultPath, blob) {
        const url = URL.createObjectURL(blob);
        const a = document.createElement('a');
        a.href = url;
        const name = defaultPath.split(/[\\/]/).pop() || 'download';
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 1000);
        // The browser picks the folder; the name is all the page can know of where it went.
        return name;
      },
      async openPath(path) {
        window.open(path, '_blank', 'noopener,noreferrer');
      },
      pickDirectory: async () => null,
    },
    lifecycle: {
      startServer: notInBrowser('Starting the server'),
      stopServer: async () => {},
      restartServer: notInBrowser('Restarting the server'),
      setKeepServerRunning: async () => {},
      setupWindowCloseHandler: async () => {},
      subscribeToServerLogs: () => () => {},
    },
    metadata: {
      isNativeShell: false,
      getVersion: async () => SIDEBAR_VERSION,
    },
    updater: new UpdateManager(browserUpdaterBackend),
    shell: {
      invoke: (cmd) => Promise.reject(new Error(`${cmd} needs the Quillmar app`)),
      listen: () => () => {},
      emit: async () => {},
    },
  };
}

export function createPlatform(): Platform {
  const ipc = getIpc();
  return ipc ? createNativePlatform(ipc) : createBrowserPlatform();
}

export { errorText };
