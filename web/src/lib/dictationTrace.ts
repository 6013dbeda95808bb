import { getIpc } from '@/platform/bridge';

/** Turned on by the dictation benchmark in the shared browser storage; the pill's page then reports its stages. */
export const DICTATION_TRACE_KEY = 'quillmar.traceDictation';

/**
 * Reports a dictation stage with the wall-clock time (and what else `detail` holds) to every window (event
 * `dictate:trace`), when the trace is on.
 */
export function traceDictation(stage: string, detail: Record<string, unknown> = {}): void {
  try {
    if (localStorage.getItem(DICTATION_TRACE_KEY) !== '1') return;
    void getIpc()
      ?.emit('dictate:trace', { ...detail, stage, at: Date.now() })
      .catch(() => {});
  } catch {
    // No storage: no trace.
  }
}
