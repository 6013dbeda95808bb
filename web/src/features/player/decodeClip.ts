async function fetchAudio(url: string, signal?: AbortSignal): Promise<ArrayBuffer> {
  const response = await fetch(url, signal ? { signal } : undefined);
  if (response.status >= 400) throw new Error(`Failed to fetch ${url}: ${response.status} (${response.statusText})`);
  return response.arrayBuffer();
}

/** What a view needs to load a clip without decoding it again: its player's audio, peaks and length. */
export interface DecodedClip {
  buffer: AudioBuffer;
  peaks: Float32Array[];
  duration: number;
}

/** A decoded clip as a view draws it: each channel's samples are its peaks. */
export function clipOf(buffer: AudioBuffer): DecodedClip {
  const peaks = Array.from({ length: buffer.numberOfChannels }, (_, i) => buffer.getChannelData(i));
  return { buffer, peaks, duration: buffer.duration };
}

/** Fetches and decodes a clip once, through `context` (asleep or not: decoding plays nothing). */
export async function decodeClip(url: string, context: BaseAudioContext, signal?: AbortSignal): Promise<DecodedClip> {
  const body = await fetchAudio(url, signal);
  // A body that came in as it was cancelled is not decoded: decoding cannot be stopped once begun.
  if (signal?.aborted) throw new DOMException('The fetch ahead was cancelled', 'AbortError');
  return clipOf(await context.decodeAudioData(body));
}

/**
 * How long a clip decoded ahead waits for its Play: one the pointer passed over and left is let go, and its
 * samples with it.
 */
export const AHEAD_KEPT_MS = 30_000;

// The clip asked for last, fetched and decoded ahead of its Play; `decoded` once it is. `take` says which audio the
// address stood for when it was asked (see decodeAhead). One asked for a Play is `wanted`: it is never cancelled.
interface Ahead {
  url: string;
  take: string | undefined;
  clip: Promise<DecodedClip>;
  decoded: DecodedClip | null;
  wanted: boolean;
  cancel: AbortController;
  expiry: ReturnType<typeof setTimeout>;
}
let ahead: Ahead | null = null;

function forget() {
  if (ahead) clearTimeout(ahead.expiry);
  ahead = null;
}

/**
 * Lets go of the clip asked for before: one that is still on its way for a Play that may never come is cancelled
 * (a row the pointer passed on from), so at most one such fetch runs at a time.
 */
function replace() {
  if (ahead && !ahead.wanted && !ahead.decoded) ahead.cancel.abort();
  forget();
}

/**
 * Fetches and decodes `url` now, unless that is under way or done already; the clip is kept for decodedAlready and
 * decodedClip. An address can stand for other audio later (a generation's default take changes): `take` names the
 * audio it stands for now, and a clip asked for with another take is fetched anew. Without a take, whatever was
 * fetched for the address serves. A clip asked for ahead of a Play that may not come (`wanted` false) is cancelled
 * when another is asked for before it is in; one that is `wanted` (a Play, the bar) never is.
 */
export function decodeAhead(url: string, context: BaseAudioContext, take?: string, { wanted = true } = {}): Promise<DecodedClip> {
  if (ahead?.url === url && (take === undefined || ahead.take === take)) {
    ahead.wanted ||= wanted;
    return ahead.clip;
  }
  replace();
  const cancel = new AbortController();
  const clip = decodeClip(url, context, cancel.signal);
  const entry: Ahead = { url, take, clip, decoded: null, wanted, cancel, expiry: setTimeout(forget, AHEAD_KEPT_MS) };
  ahead = entry;
  clip.then(
    (decoded) => {
      entry.decoded = decoded;
    },
    // Reported by whoever takes the clip; a failed fetch leaves nothing for a later Play to trip on.
    () => {
      if (ahead === entry) forget();
    },
  );
  return clip;
}

/**
 * The clip decoded ahead for `url` (with `take`, when given: see decodeAhead) when it is ready now, else null; it
 * stays there for decodedClip.
 */
export function decodedAlready(url: string, take?: string): DecodedClip | null {
  return ahead?.url === url && (take === undefined || ahead.take === take) ? ahead.decoded : null;
}

/** The clip for the bar: the one decoded ahead when it is this one (it is let go then), else decoded now. */
export function decodedClip(url: string, context: BaseAudioContext): Promise<DecodedClip> {
  if (ahead?.url !== url) return decodeClip(url, context);
  const { clip } = ahead;
  forget();
  return clip;
}

/** Lets go of the clip decoded ahead (tests only). */
export function forgetAheadForTests() {
  forget();
}
