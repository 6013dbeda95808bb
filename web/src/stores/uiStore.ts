import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { applyTheme, type Theme } from '@/lib/theme';

export const UI_STORE_KEY = 'quillmar-ui';

export interface UIState {
  sidebarOpen: boolean;
  profileDialogOpen: boolean;
  editingProfileId: string | null;
  generationDialogOpen: boolean;
  selectedProfileId: string | null;
  selectedEngine: string;
  selectedVoiceId: string | null;
  profileFormDraft: Record<string, unknown> | null;
  theme: Theme;
  setSidebarOpen: (v: boolean) => void;
  setProfileDialogOpen: (v: boolean) => void;
  setEditingProfileId: (v: string | null) => void;
  setGenerationDialogOpen: (v: boolean) => void;
  setSelectedProfileId: (v: string | null) => void;
  setSelectedEngine: (v: string) => void;
  setSelectedVoiceId: (v: string | null) => void;
  setProfileFormDraft: (v: Record<string, unknown> | null) => void;
  setTheme: (v: Theme) => void;
}

export const useUIStore = create<UIState>()(
  persist(
    (set) => ({
      sidebarOpen: true,
      profileDialogOpen: false,
      editingProfileId: null,
      generationDialogOpen: false,
      selectedProfileId: null,
      selectedEngine: 'qwen',
      selectedVoiceId: null,
      profileFormDraft: null,
      theme: 'system',
      setSidebarOpen: (sidebarOpen) => set({ sidebarOpen }),
      setProfileDialogOpen: (profileDialogOpen) => set({ profileDialogOpen }),
      setEditingProfileId: (editingProfileId) => set({ editingProfileId }),
      setGenerationDialogOpen: (generationDialogOpen) => set({ generationDialogOpen }),
      setSelectedProfileId: (selectedProfileId) => set({ selectedProfileId }),
      setSelectedEngine: (selectedEngine) => set({ selectedEngine }),
      setSelectedVoiceId: (selectedVoiceId) => set({ selectedVoiceId }),
      setProfileFormDraft: (profileFormDraft) => set({ profileFormDraft }),
      setTheme: (theme) => {
        applyTheme(theme);
        set({ theme });
      },
    }),
    {
      name: UI_STORE_KEY,
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: (s) => ({ selectedProfileId: s.selectedProfileId, theme: s.theme }),
      onRehydrateStorage: () => (state) => {
        if (state) applyTheme(state.theme);
      },
    },
  ),
);
