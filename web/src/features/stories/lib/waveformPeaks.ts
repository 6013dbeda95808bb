// A clip's audio, decoded for playback and for the timeline's waveform alike. Opening a story, its player and
// its waveforms want the same takes at once: each address is fetched and decoded once for both, and only its
// peaks are kept (a story often plays one take in several clips, after a split or a duplicate). Decoding every
// take twice cost the page about as much again as the rest of opening the story, and left the second decoded
// copy for the collector to sweep seconds later.
import { sharedAudioOutput } from '@/lib/audio/output';

const BINS = 2048;
const MAX_ENTRIES = 64;
const cache = new Map<string, Promise<Float32Array>>();

interface Decoded {
  buffer: AudioBuffer;
  peaks: Float32Array;
}
const decoding = new Map<string, Promise<Decoded>>();

/** Normalised peak (0–1) of each of `bins` equal slices of the samples. */
export function computePeaks(channels: readonly Float32Array[], bins = BINS): Float32Array {
  const length = channels[0]?.length ?? 0;
  const peaks = new Float32Array(bins);
  if (length === 0) return peaks;
  let max = 0;
  for (let b = 0; b < bins; b++) {
    const from = Math.floor((b * length) / bins);
    const to = Math.max(from + 1, Math.floor(((b + 1) * length) / bins));
    let peak = 0;
    for (const data of channels) {
      for (let i = from; i < to && i < length; i++) {
        const v = Math.abs(data[i]);
        if (v > peak) peak = v;
      }
    }
    peaks[b] = peak;
    if (peak > max) max = peak;
  }
  if (max > 0) for (let b = 0; b < bins; b++) peaks[b] /= max;
  return peaks;
}

function rememberPeaks(url: string, peaks: Promise<Float32Array>) {
  // Most recently used last, so the oldest address is the one dropped.
  cache.delete(url);
  cache.set(url, peaks);
  // A failed load is not kept: the next clip showing it tries again.
  peaks.catch(() => {
    if (cache.get(url) === peaks) cache.delete(url);
  });
  while (cache.size > MAX_ENTRIES) cache.delete(cache.keys().next().value as string);
}

async function fetchAndDecode(url: string): Promise<Decoded> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const bytes = await response.arrayBuffer();
  // Through the page's output (decoding does not wake it), or an offline context where there is none.
  const context: BaseAudioContext = sharedAudioOutput() ?? new OfflineAudioContext(1, 1, 44100);
  const buffer = await context.decodeAudioData(bytes);
  const channels: Float32Array[] = [];
  for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(buffer.getChannelData(c));
  return { buffer, peaks: computePeaks(channels) };
}

function decode(url: string): Promise<Decoded> {
  const running = decoding.get(url);
  if (running) return running;
  const pending = fetchAndDecode(url);
  decoding.set(url, pending);
  const done = () => decoding.delete(url);
  pending.then(done, done);
  rememberPeaks(
    url,
    pending.then((d) => d.peaks),
  );
  return pending;
}

/** The decoded audio at `url`, for playing; its waveform's peaks are kept on the way. */
export function loadClipAudio(url: string): Promise<AudioBuffer> {
  return decode(url).then((d) => d.buffer);
}

export function loadPeaks(url: string): Promise<Float32Array> {
  const hit = cache.get(url);
  if (hit) {
    // Most recently used last, so the oldest address is the one dropped.
    cache.delete(url);
    cache.set(url, hit);
    return hit;
  }
  return decode(url).then((d) => d.peaks);
}

/** Forgets every kept waveform (tests only). */
export function forgetClipAudioForTests() {
  cache.clear();
  decoding.clear();
}

export interface BarLayout {
  x: number;
  height: number;
}

/**
 * Bars (1 px wide, 1 px apart) of the part of a waveform `fullWidth` wide that shows through a block
 * `blockWidth` wide when the waveform is shifted left by `offset`.
 */
export function visibleBars(peaks: Float32Array, fullWidth: number, offset: number, blockWidth: number, height: number): BarLayout[] {
  const bars: BarLayout[] = [];
  if (peaks.length === 0 || !(fullWidth > 0)) return bars;
  const first = Math.ceil(offset / 2) * 2;
  for (let at = first; at < offset + blockWidth && at < fullWidth; at += 2) {
    const peak = peaks[Math.min(peaks.length - 1, Math.floor((at / fullWidth) * peaks.length))];
    bars.push({ x: at - offset, height: Math.max(1, peak * height) });
  }
  return bars;
}

/** The bars as one path of 1 px wide rectangles centred on a line `height` high. */
export function waveformPath(bars: readonly BarLayout[], height: number): string {
  let d = '';
  for (const bar of bars) {
    const y = (height - bar.height) / 2;
    d += `M${bar.x} ${+y.toFixed(2)}h1v${+bar.height.toFixed(2)}h-1z`;
  }
  return d;
}
