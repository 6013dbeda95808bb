import { useHotkeySyncStore } from '@/features/captures/stores/hotkeySyncStore';
import { useServerLogStore, type ServerLogEntry } from '@/features/settings/stores/serverLogStore';
import { createElement } from 'react';
import { dismissToast, toast, type ToastVariant } from '@/hooks/use-toast';
import i18n from '@/lib/i18n';
import { queueFolderPick } from '@/platform/automatedPicks';
import { usePlayerStore } from '@/stores/playerStore';

export interface AutomationHandle {
  /** The server log store's entries, oldest first. */
  serverLog: () => ServerLogEntry[];
  /** Answers the next folder dialog with this path (null: cancelled) without opening it. */
  answerFolderPick: (path: string | null) => void;
  /** How many hotkey syncs of the boot have been answered: a test that arms the hotkey itself waits for the first. */
  hotkeySyncs: () => number;
  /** What the player bar holds: the audio's id, whether it plays, its position and length in seconds. */
  player: () => PlayerView;
  /** Calls back with the player bar's state at every change of it; answers the unsubscribe. */
  watchPlayer: (fn: (p: PlayerView) => void) => () => void;
  /**
   * Shows a toast as a screen would (title and description as texts; a description of several lines, one element
   * each, as a download's progress shows it); answers its id.
   */
  showToast: (title: string, description?: string | string[], variant?: ToastVariant) => string;
  /** A text of the interface in its language, as the screens look it up. */
  translate: (key: string, options?: Record<string, unknown>) => string;
  /** Closes every toast. */
  dismissToasts: () => void;
}

type PlayerView = { audioId: string | null; isPlaying: boolean; currentTime: number; duration: number };
const playerView = ({ audioId, isPlaying, currentTime, duration }: PlayerView): PlayerView => ({
  audioId,
  isPlaying,
  currentTime,
  duration,
});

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
    player: () => playerView(usePlayerStore.getState()),
    watchPlayer: (fn) => usePlayerStore.subscribe((s) => fn(playerView(s))),
    showToast: (title, description, variant) =>
      toast({
        title,
        description: Array.isArray(description) ? createElement('div', null, ...description.map((line) => createElement('div', null, line))) : description,
        variant,
      }).id,
    translate: (key, options) => i18n.t(key, options),
    dismissToasts: () => dismissToast(),
  };
}
