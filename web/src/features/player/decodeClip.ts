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

const ascii = (view: DataView, at: number) =>
  String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));

/**
 * A WAV file of integer or float PCM (the backend's clips) read straight into a buffer at the file's own rate, or
 * null for anything else. The web view's decoder builds a media pipeline for every clip and hands the result back
 * on the main thread: 30 ms on a quiet machine, up to two seconds on a loaded one, for a few seconds of speech.
 * Reading the samples takes a few milliseconds for a minute of audio; the output resamples as it plays.
 */
export function wavBuffer(bytes: ArrayBuffer, context: BaseAudioContext): AudioBuffer | null {
  const view = new DataView(bytes);
  if (view.byteLength < 12 || ascii(view, 0) !== 'RIFF' || ascii(view, 8) !== 'WAVE') return null;
  let format = 0;
  let channels = 0;
  let rate = 0;
  let bits = 0;
  for (let at = 12; at + 8 <= view.byteLength; ) {
    const name = ascii(view, at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (name === 'fmt ' && size >= 16 && body + 16 <= view.byteLength) {
      format = view.getUint16(body, true);
      channels = view.getUint16(body + 2, true);
      rate = view.getUint32(body + 4, true);
      bits = view.getUint16(body + 14, true);
      // WAVE_FORMAT_EXTENSIBLE: the format is the first two bytes of the sub-format.
      if (format === 0xfffe && size >= 26 && body + 26 <= view.byteLength) format = view.getUint16(body + 24, true);
    } else if (name === 'data') {
      const width = bits / 8;
      const integer = format === 1 && [8, 16, 24, 32].includes(bits);
      const float = format === 3 && (bits === 32 || bits === 64);
      if (!(integer || float) || channels < 1 || rate < 1) return null;
      // A file written as it streamed may claim more than it holds.
      const frames = Math.floor((Math.min(size, view.byteLength - body) / width) / channels);
      if (frames < 1) return null;
      let buffer: AudioBuffer;
      try {
        buffer = context.createBuffer(channels, frames, rate);
      } catch {
        return null; // a rate the output cannot take: the decoder converts it
      }
      const read = float
        ? bits === 32
          ? (i: number) => view.getFloat32(i, true)
          : (i: number) => view.getFloat64(i, true)
        : bits === 8
          ? (i: number) => (view.getUint8(i) - 128) / 128
          : bits === 16
            ? (i: number) => view.getInt16(i, true) / 32768
            : bits === 24
              ? (i: number) => ((view.getUint8(i) | (view.getUint8(i + 1) << 8) | (view.getInt8(i + 2) << 16)) / 8388608)
              : (i: number) => view.getInt32(i, true) / 2147483648;
      const step = width * channels;
      for (let ch = 0; ch < channels; ch++) {
        const out = new Float32Array(frames);
        for (let f = 0, i = body + ch * width; f < frames; f++, i += step) out[f] = read(i);
        buffer.copyToChannel(out, ch);
      }
      return buffer;
    }
    at = body + size + (size % 2);
  }
  return null;
}

/** Fetches and decodes a clip once, through `context` (asleep or not: decoding plays nothing). */
export async function decodeClip(url: string, context: BaseAudioContext, signal?: AbortSignal): Promise<DecodedClip> {
  const body = await fetchAudio(url, signal);
  // A body that came in as it was cancelled is not decoded: decoding cannot be stopped once begun.
  if (signal?.aborted) throw new DOMException('The fetch ahead was cancelled', 'AbortError');
  return clipOf(wavBuffer(body, context) ?? (await context.decodeAudioData(body)));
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
