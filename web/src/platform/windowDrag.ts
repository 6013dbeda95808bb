import { getIpc } from './bridge';

/** Asks the shell to move the window with the pointer; a plain browser tab has nothing to move. */
export function startWindowDrag(): void {
  const ipc = getIpc();
  if (!ipc) return;
  ipc.invoke('plugin:window|start_dragging').catch((e) => console.error('Failed to start window drag:', e));
}
