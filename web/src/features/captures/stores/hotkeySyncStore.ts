import { create } from 'zustand';

/** What the last hotkey sync achieved, so the settings show the real state instead of the wish. */
export interface HotkeySyncState {
  /** The shell watches the chords (the last enable_hotkey succeeded and nothing disarmed it since). */
  armed: boolean;
  /** The text of the last failed enable_hotkey / disable_hotkey, cleared by the next success. */
  error: string | null;
  setResult: (armed: boolean, error: string | null) => void;
}

export const useHotkeySyncStore = create<HotkeySyncState>((set) => ({
  armed: false,
  error: null,
  setResult: (armed, error) => set({ armed, error }),
}));
