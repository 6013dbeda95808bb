/** Turned on by the dictation benchmark in the shared browser storage; the pill's page then logs its stages. */
export const DICTATION_TRACE_KEY = 'quillmar.traceDictation';

/** Logs a dictation stage with the wall-clock time, when the trace is on. */
export function traceDictation(stage: string): void {
  try {
    if (localStorage.getItem(DICTATION_TRACE_KEY) === '1') console.info(`[dictate-trace] ${stage} ${Date.now()}`);
  } catch {
    // No storage: no trace.
  }
}
