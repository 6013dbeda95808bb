export type RestartState = 'idle' | 'stopping' | 'waiting' | 'ready';

export const HEALTH_POLL_MS = 1000;
export const READY_HOLD_MS = 2000;
/** A backend that has not answered healthy by then is not coming back on its own. */
export const RESTART_GIVE_UP_MS = 120_000;

export interface RestartDeps {
  restartServer: () => Promise<unknown>;
  getHealth: () => Promise<{ status?: string }>;
  onState: (state: RestartState) => void;
  /** Called once the backend answers healthy again (the caller refetches everything). */
  onReady: () => void;
  /** Called with the text to show when the restart fails or the backend does not come back. */
  onError: (message: string) => void;
  timeoutText: string;
}

/**
 * Restarts the backend and waits for it: stopping → waiting (health asked every second, failures ignored)
 * → ready → idle two seconds later. A failed restart or two minutes without a healthy answer end in idle
 * with an error. `dispose` stops every timer, e.g. when the section goes away.
 */
export function createRestartMachine(deps: RestartDeps) {
  let poll: ReturnType<typeof setInterval> | null = null;
  let giveUp: ReturnType<typeof setTimeout> | null = null;
  let hold: ReturnType<typeof setTimeout> | null = null;
  let generation = 0;

  const stopTimers = () => {
    if (poll) clearInterval(poll);
    if (giveUp) clearTimeout(giveUp);
    poll = null;
    giveUp = null;
  };

  const startPoll = (gen: number) => {
    let asking = false;
    poll = setInterval(async () => {
      if (asking) return;
      asking = true;
      try {
        const health = await deps.getHealth();
        if (gen !== generation || health?.status !== 'healthy') return;
        stopTimers();
        deps.onState('ready');
        deps.onReady();
        hold = setTimeout(() => {
          hold = null;
          if (gen === generation) deps.onState('idle');
        }, READY_HOLD_MS);
      } catch {
        // Not up yet.
      } finally {
        asking = false;
      }
    }, HEALTH_POLL_MS);
    giveUp = setTimeout(() => {
      if (gen !== generation) return;
      stopTimers();
      deps.onState('idle');
      deps.onError(deps.timeoutText);
    }, RESTART_GIVE_UP_MS);
  };

  return {
    /** Resolves true when the restart call went through (the wait continues in the background). */
    async restart(errorText: string): Promise<boolean> {
      const gen = ++generation;
      stopTimers();
      if (hold) clearTimeout(hold);
      deps.onState('stopping');
      try {
        await deps.restartServer();
      } catch (e) {
        if (gen !== generation) return false;
        stopTimers();
        deps.onState('idle');
        deps.onError(messageOf(e) ?? errorText);
        return false;
      }
      if (gen !== generation) return false;
      deps.onState('waiting');
      startPoll(gen);
      return true;
    },
    dispose() {
      generation++;
      stopTimers();
      if (hold) clearTimeout(hold);
      hold = null;
    },
  };
}

export function messageOf(e: unknown): string | undefined {
  if (e instanceof Error) return e.message || undefined;
  if (typeof e === 'string') return e || undefined;
  return undefined;
}
