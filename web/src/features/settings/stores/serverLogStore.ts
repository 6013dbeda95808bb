import { create } from 'zustand';
import type { ServerLogLine } from '@/platform/types';

// Long sessions print a lot; the log view only needs the recent tail.
const MAX_LINES = 5000;

export interface ServerLogEntry extends ServerLogLine {
  timestamp: number;
}

interface ServerLogState {
  entries: ServerLogEntry[];
  addEntry: (line: ServerLogLine) => void;
  clear: () => void;
}

export const useServerLogStore = create<ServerLogState>()((set) => ({
  entries: [],
  addEntry: (line) =>
    set((s) => {
      const next = [...s.entries, { ...line, timestamp: Date.now() }];
      return { entries: next.length > MAX_LINES ? next.slice(next.length - MAX_LINES) : next };
    }),
  clear: () => set({ entries: [] }),
}));
