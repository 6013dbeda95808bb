import { useHotkeySyncStore } from '@/features/captures/stores/hotkeySyncStore';
import { useServerLogStore, type ServerLogEntry } from '@/features/settings/stores/serverLogStore';
import { queueFolderPick } from '@/platform/automatedPicks';

export interface AutomationHandle {
  /** The server log store's entries, oldest first. */
  serverLog: () => ServerLogEntry[];
  /** Answers the next folder dialog with this path (null: cancelled) without opening it. */
  answerFolderPick: (path: string | null) => void;
  /** How many hotkey syncs of the boot have been answered: a test that arms the hotkey itself waits for the first. */
  hotkeySyncs: () => number;
}

declare global {
  interface Window {
    __quillmarAutomation?: AutomationHandle;
  }
}

/**
 * When the page is driven by WebDriver, lets the whole-app tests read state that lives only in the page's
 * memory. A page opened by a person never gets the handle.
 */
export function exposeForAutomation(nav: Pick<Navigator, 'webdriver'> = navigator, target: Window = window): void {
  if (!nav.webdriver) return;
  target.__quillmarAutomation = {
    serverLog: () => useServerLogStore.getState().entries,
    answerFolderPick: queueFolderPick,
    hotkeySyncs: () => useHotkeySyncStore.getState().answered,
  };
}
