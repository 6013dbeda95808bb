/** What a key press means to the track editor; null when it is not the editor's. */
export type EditorKeyAction = 'togglePlay' | 'clearSelection' | 'split' | 'duplicate' | 'delete';

export interface EditorKeyEvent {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  target: EventTarget | null;
}

/** Typing in a field of the page must never split, delete or start playback. */
function isTextEntry(target: EventTarget | null): boolean {
  if (typeof HTMLElement === 'undefined' || !(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement;
}

export function editorKeyAction(event: EditorKeyEvent, hasSelection: boolean): EditorKeyAction | null {
  if (isTextEntry(event.target)) return null;
  const { key } = event;
  if (key === ' ') return 'togglePlay';
  if (key === 'Escape') return 'clearSelection';
  if (!hasSelection) return null;
  // Modifiers are not checked for split, so Ctrl+S splits as well.
  if (key === 's' || key === 'S') return 'split';
  if ((key === 'd' || key === 'D') && (event.ctrlKey || event.metaKey)) return 'duplicate';
  if (key === 'Delete' || key === 'Backspace') return 'delete';
  return null;
}
