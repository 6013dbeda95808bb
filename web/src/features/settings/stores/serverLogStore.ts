import { create } from 'zustand';
import type { ServerLogLine } from '@/platform/types';

export const MAX_LOG_ENTRIES = 2000;

export interface ServerLogEntry extends ServerLogLine {
  /** Running number for the page's life; clearing the list does not reset it. */
  id: number;
  timestamp: number;
}

interface ServerLogState {
  entries: ServerLogEntry[];
  addEntry: (line: ServerLogLine) => void;
  clear: () => void;
}

let nextId = 0;

export const useServerLogStore = create<ServerLogState>()((set) => ({
  entries: [],
  addEntry: (line) =>
    set((s) => {
      const next = [...s.entries, { stream: line.stream, line: line.line, id: nextId++, timestamp: Date.now() }];
      return { entries: next.length > MAX_LOG_ENTRIES ? next.slice(next.length - MAX_LOG_ENTRIES) : next };
    }),
  clear: () => set({ entries: [] }),
}));
