import { create } from 'zustand';
import type { EffectStep } from '@/lib/api/types';

/**
 * What the Effects screen is editing. Kept outside the screen so a visit to another screen and back
 * finds the same preset and chain (until the window reloads).
 */
export interface EffectsEditorState {
  selectedPresetId: string | null;
  workingChain: EffectStep[];
  isCreatingNew: boolean;
  /** Choosing a preset ends an unsaved new one. */
  setSelectedPresetId: (id: string | null) => void;
  setWorkingChain: (chain: EffectStep[]) => void;
  /** Starting a new preset leaves the selected one. */
  setIsCreatingNew: (flag: boolean) => void;
}

export const useEffectsEditorStore = create<EffectsEditorState>()((set) => ({
  selectedPresetId: null,
  workingChain: [],
  isCreatingNew: false,
  setSelectedPresetId: (selectedPresetId) => set({ selectedPresetId, isCreatingNew: false }),
  setWorkingChain: (workingChain) => set({ workingChain }),
  setIsCreatingNew: (isCreatingNew) => set(isCreatingNew ? { isCreatingNew, selectedPresetId: null } : { isCreatingNew }),
}));
