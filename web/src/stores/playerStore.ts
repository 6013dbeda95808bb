import { create } from 'zustand';
import type { Generation } from '@/lib/api/types';

/** The one piece of audio in the global player bar; every screen hands audio over through this store. */
export interface PlayerState {
  audioUrl: string | null;
  audioId: string | null;
  profileId: string | null;
  title: string | null;
  isPlaying: boolean;
  currentTime: number;
  duration: number;
  volume: number;
  isLooping: boolean;
  shouldRestart: boolean;
  shouldAutoPlay: boolean;
  onFinish: (() => void) | null;
  setAudio: (url: string | null, id?: string | null, profileId?: string | null, title?: string | null) => void;
  setAudioWithAutoPlay: (url: string | null, id?: string | null, profileId?: string | null, title?: string | null) => void;
  setIsPlaying: (v: boolean) => void;
  setCurrentTime: (v: number) => void;
  setDuration: (v: number) => void;
  setVolume: (v: number) => void;
  setOnFinish: (v: (() => void) | null) => void;
  toggleLoop: () => void;
  restartCurrentAudio: () => void;
  clearRestartFlag: () => void;
  clearAutoPlayFlag: () => void;
  reset: () => void;
}

const initial = {
  audioUrl: null,
  audioId: null,
  profileId: null,
  title: null,
  isPlaying: false,
  currentTime: 0,
  duration: 0,
  volume: 1,
  isLooping: false,
  shouldRestart: false,
  shouldAutoPlay: false,
  onFinish: null,
} satisfies Partial<PlayerState>;

const orNull = (v: string | null | undefined) => (v ? v : null);

function loaded(url: string | null, id?: string | null, profileId?: string | null, title?: string | null) {
  return {
    audioUrl: orNull(url),
    audioId: orNull(id),
    profileId: orNull(profileId),
    title: orNull(title),
    currentTime: 0,
    isPlaying: false,
    shouldRestart: false,
  };
}

/** A new address has no known length until the bar has loaded it; the same address keeps the one it has. */
function lengthFor(state: Pick<PlayerState, 'audioUrl' | 'duration'>, url: string | null) {
  return { duration: state.audioUrl === orNull(url) ? state.duration : 0 };
}

export const usePlayerStore = create<PlayerState>()((set) => ({
  ...initial,
  setAudio: (url, id, profileId, title) =>
    set((s) => ({ ...loaded(url, id, profileId, title), ...lengthFor(s, url), shouldAutoPlay: false })),
  setAudioWithAutoPlay: (url, id, profileId, title) =>
    set((s) => ({ ...loaded(url, id, profileId, title), ...lengthFor(s, url), shouldAutoPlay: true })),
  setIsPlaying: (isPlaying) => set({ isPlaying }),
  setCurrentTime: (currentTime) => set({ currentTime }),
  setDuration: (duration) => set({ duration }),
  setVolume: (volume) => set({ volume: Math.min(1, Math.max(0, volume)) }),
  setOnFinish: (onFinish) => set({ onFinish }),
  toggleLoop: () => set((s) => ({ isLooping: !s.isLooping })),
  restartCurrentAudio: () => set({ shouldRestart: true }),
  clearRestartFlag: () => set({ shouldRestart: false }),
  clearAutoPlayFlag: () => set({ shouldAutoPlay: false }),
  reset: () => set((s) => ({ ...initial, volume: s.volume })),
}));

/**
 * The clip the user may play next, told by the history's rows to the player's code, which comes after the first
 * paint and puts its own handlers here. `hint`: the pointer or the focus came to a row (a short clip is fetched
 * and decoded once it rests there, so that its Play starts at once); `leave`: it went. `menu`: the row's menu
 * opened, whose first item is Play (its clip is fetched at once). `play`: a Play from the row, which starts the clip
 * and then calls `open` to hand it to the store (autoplay asked for when it has not started); until the player's
 * code is in, `open` alone runs.
 */
export const nextClip = {
  hint: (_g: Generation): void => {},
  leave: (_g: Generation): void => {},
  menu: (_g: Generation): void => {},
  play: (_g: Generation, open: (autoPlay: boolean) => void): void => open(true),
};
