/**
 * The page's audio output: one Web Audio context shared by the player bar and the keep-alive, so that only one
 * output stream runs, woken at the user's input and put to sleep when nothing has played for a moment.
 *
 * A running context renders all the time, silence included, and each one cost the web process some 5 % of a core
 * at rest. Playing through the context that the user's last input has woken means a start never waits for a new
 * output to open; a context that was asleep when a clip starts (autoplay after a long generation) is woken by the
 * player and its clock only moves once the output takes samples, so nothing of the clip is lost.
 *
 * The first start of a context is what takes long in WebKitGTK: it builds its GStreamer pipeline (the first one in
 * the web process loads GStreamer itself), from a few hundred milliseconds to over a second, with the page's main
 * thread held up meanwhile; waking a context that has started once takes a few tens of milliseconds. So the page
 * warms the output as the user comes to it (warmAudioOutput): it lets the context start and puts it to sleep at
 * once, and the first Play only wakes it.
 */

/** How long the output stays awake with nothing playing and no input. */
export const OUTPUT_IDLE_MS = 2000;

let context: AudioContext | null = null;
let unavailable = false;
let holds = 0;
let sleepTimer: ReturnType<typeof setTimeout> | null = null;
// Set while the output started by warmAudioOutput has not run yet.
let warming = false;

function made(): AudioContext | null {
  if (context || unavailable) return context;
  try {
    context = new AudioContext();
  } catch {
    unavailable = true; // no audio output at all
    return null;
  }
  // The web view may start rendering by itself: a context is only "suspended" until its first node reaches the
  // destination, and a suspend() asked before that does nothing. Whatever starts it, with nothing playing it goes
  // back to sleep after the idle time.
  context.addEventListener('statechange', () => {
    if (context?.state !== 'running') return;
    const warmedUp = warming;
    warming = false;
    if (holds > 0 || sleepTimer) return;
    // Warmed up with nothing to play and no input since: back to sleep at once.
    if (warmedUp) context.suspend().catch(() => {});
    else scheduleSleep();
  });
  return context;
}

function scheduleSleep() {
  if (sleepTimer) clearTimeout(sleepTimer);
  sleepTimer = null;
  if (!context || holds > 0) return;
  sleepTimer = setTimeout(() => {
    sleepTimer = null;
    if (holds === 0 && context?.state === 'running') context.suspend().catch(() => {});
  }, OUTPUT_IDLE_MS);
}

/**
 * Wakes the output and lets it sleep again after the idle time. `build` makes it first when there is none yet
 * (only input does: a page that is loaded and left without input builds no audio pipeline).
 */
export function wakeAudioOutput({ build = false }: { build?: boolean } = {}) {
  const ctx = build ? made() : context;
  if (!ctx) return;
  if (ctx.state === 'suspended') ctx.resume().catch(() => {});
  scheduleSleep();
}

/**
 * Makes the output and lets it start once, then sleep: see the note at the top. Nothing happens when it exists
 * already or the page has no audio output.
 */
export function warmAudioOutput() {
  if (context || unavailable) return;
  warming = true;
  if (!made()) warming = false;
}

/** Keeps the output awake while something plays; the returned function (safe to call twice) lets it sleep again. */
export function holdAudioOutput(): () => void {
  holds++;
  wakeAudioOutput({ build: true });
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holds--;
    scheduleSleep();
  };
}

/**
 * The output for a player that closes its context when it is destroyed: the same context, with closing withheld,
 * since the output is the page's. Null where the page has no audio output.
 */
export function sharedAudioOutput(): AudioContext | null {
  const fresh = !context;
  const ctx = made();
  if (!ctx) return null;
  // Made here, it is for decoding or for a player that has not started yet: a new context starts rendering at
  // once, and without input nothing would put it to sleep. It sleeps until something plays (or input wakes it).
  if (fresh && holds === 0) ctx.suspend().catch(() => {});
  return new Proxy(ctx, {
    get(target, key) {
      if (key === 'close') return () => Promise.resolve();
      const value: unknown = Reflect.get(target, key, target);
      return typeof value === 'function' ? (value as (...args: unknown[]) => unknown).bind(target) : value;
    },
    set: (target, key, value) => Reflect.set(target, key, value, target),
  });
}

/** Forgets the output (tests only: each starts with a page that has none). */
export function forgetAudioOutputForTests() {
  if (sleepTimer) clearTimeout(sleepTimer);
  context = null;
  unavailable = false;
  holds = 0;
  sleepTimer = null;
  warming = false;
}
