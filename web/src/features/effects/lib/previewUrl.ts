import { usePlayerStore } from '@/stores/playerStore';

/**
 * Gives up an object URL the player may still be playing: released at once when the player holds
 * other audio, otherwise as soon as the player moves on to something else (or is emptied).
 */
export function releaseWhenPlayerDone(url: string): void {
  if (usePlayerStore.getState().audioUrl !== url) {
    URL.revokeObjectURL(url);
    return;
  }
  const unsubscribe = usePlayerStore.subscribe((state) => {
    if (state.audioUrl === url) return;
    unsubscribe();
    URL.revokeObjectURL(url);
  });
}
