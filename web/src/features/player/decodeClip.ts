async function fetchAudio(url: string): Promise<ArrayBuffer> {
  const response = await fetch(url);
  if (response.status >= 400) throw new Error(`Failed to fetch ${url}: ${response.status} (${response.statusText})`);
  return response.arrayBuffer();
}

/** What a view needs to load a clip without decoding it again: its player's audio, peaks and length. */
export interface DecodedClip {
  buffer: AudioBuffer;
  peaks: Float32Array[];
  duration: number;
}

/** Fetches and decodes a clip once, through `context` (asleep or not: decoding plays nothing). */
export async function decodeClip(url: string, context: BaseAudioContext): Promise<DecodedClip> {
  const buffer = await context.decodeAudioData(await fetchAudio(url));
  const peaks = Array.from({ length: buffer.numberOfChannels }, (_, i) => buffer.getChannelData(i));
  return { buffer, peaks, duration: buffer.duration };
}

// The clip asked for last, fetched and decoded ahead of the bar that will show it.
let ahead: { url: string; clip: Promise<DecodedClip> } | null = null;

/** Starts fetching and decoding `url` now, for the bar to take with decodedClip. */
export function decodeAhead(url: string, context: BaseAudioContext): void {
  if (ahead?.url === url) return;
  const clip = decodeClip(url, context);
  clip.catch(() => {}); // reported by the bar when it takes the clip
  ahead = { url, clip };
}

/** The clip for the bar: the one decoded ahead when it is this one, else decoded now. */
export function decodedClip(url: string, context: BaseAudioContext): Promise<DecodedClip> {
  const clip = ahead?.url === url ? ahead.clip : null;
  ahead = null;
  return clip ?? decodeClip(url, context);
}
