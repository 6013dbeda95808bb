import { isEditableTarget, spaceBelongsToTarget } from '@/lib/keyboard/shortcutTarget';

/** What a key press means to the track editor; null when it is not the editor's. */
export type EditorKeyAction = 'togglePlay' | 'clearSelection' | 'split' | 'duplicate' | 'delete';

export interface EditorKeyEvent {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey?: boolean;
  target: EventTarget | null;
}

export function editorKeyAction(event: EditorKeyEvent, hasSelection: boolean): EditorKeyAction | null {
  // Typing in a field, the tag editor or an open dialog must never split, delete or start playback.
  if (isEditableTarget(event.target)) return null;
  // Nor while a menu or list is open and has the keys (the take menu, a picker): Delete there is not for the clip.
  if (insideOpenMenu(event.target)) return null;
  const { key } = event;
  const command = event.ctrlKey || event.metaKey;
  // Duplicate is the editor's one chord; every other key held with Ctrl, Alt or Meta belongs to the system
  // and the web view (Ctrl+S must never split).
  if ((key === 'd' || key === 'D') && command && !event.altKey) return hasSelection ? 'duplicate' : null;
  if (command || event.altKey) return null;
  // Space on a focused button or slider presses that control instead.
  if (key === ' ') return spaceBelongsToTarget(event.target) ? null : 'togglePlay';
  if (key === 'Escape') return 'clearSelection';
  if (!hasSelection) return null;
  if (key === 's' || key === 'S') return 'split';
  if (key === 'Delete' || key === 'Backspace') return 'delete';
  return null;
}

function insideOpenMenu(target: EventTarget | null): boolean {
  if (!target || typeof (target as Node).nodeType !== 'number') return false;
  const node = target as Node;
  const el = node.nodeType === Node.ELEMENT_NODE ? (node as Element) : node.parentElement;
  return !!el?.closest('[role="menu"], [role="listbox"]');
}
