import { create } from 'zustand';

/** What the last hotkey sync achieved, so the settings show the real state instead of the wish. */
export interface HotkeySyncState {
  /** The shell watches the chords (the last enable_hotkey succeeded and nothing disarmed it since). */
  armed: boolean;
  /** The text of the last failed enable_hotkey / disable_hotkey, cleared by the next success. */
  error: string | null;
  /** How many syncs have been answered since the page loaded. */
  answered: number;
  setResult: (armed: boolean, error: string | null) => void;
}

export const useHotkeySyncStore = create<HotkeySyncState>((set) => ({
  armed: false,
  error: null,
  answered: 0,
  setResult: (armed, error) => set((s) => ({ armed, error, answered: s.answered + 1 })),
}));
