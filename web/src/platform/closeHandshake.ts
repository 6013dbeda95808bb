import { useServerStore } from '@/stores/serverStore';
import type { QuillmarIpc } from './bridge';

/**
 * The page's answer to the shell's close request: stop the backend only when this page started it
 * and the user did not ask to keep it running, then always let the window close.
 */
export async function answerWindowCloseRequest(ipc: QuillmarIpc, stopServer: () => Promise<void>): Promise<void> {
  const keepRunning = useServerStore.getState().keepServerRunningOnClose;
  const serverStartedByApp = window.__quillmarServerStartedByApp ?? false;
  console.log(
    '[lifecycle] window-close-requested: keepRunning=%s, serverStartedByApp=%s',
    String(keepRunning),
    String(serverStartedByApp),
  );
  if (!keepRunning && serverStartedByApp) {
    try {
      await stopServer();
    } catch (e) {
      console.error('Failed to stop server on close:', e);
    }
  }
  await ipc.emit('window-close-allowed');
}
