import { useHotkeySyncStore } from '@/features/captures/stores/hotkeySyncStore';
import { useServerLogStore, type ServerLogEntry } from '@/features/settings/stores/serverLogStore';
import { dismissToast, toast } from '@/hooks/use-toast';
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
  /** Shows a toast as a screen would (title and description as texts); answers its id. */
  showToast: (title: string, description?: string) => string;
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
    showToast: (title, description) => toast({ title, description }).id,
    dismissToasts: () => dismissToast(),
  };
}
