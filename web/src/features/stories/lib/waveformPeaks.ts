// Peaks of a clip's audio for the timeline's waveforms. A story often plays one take in several clips (after a
// split or a duplicate), so each address is fetched and decoded once and its peaks shared by every clip.

const BINS = 2048;
const MAX_ENTRIES = 64;
const cache = new Map<string, Promise<Float32Array>>();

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

async function decodePeaks(url: string): Promise<Float32Array> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const bytes = await response.arrayBuffer();
  const context = new OfflineAudioContext(1, 1, 44100);
  const buffer = await context.decodeAudioData(bytes);
  const channels: Float32Array[] = [];
  for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(buffer.getChannelData(c));
  return computePeaks(channels);
}

export function loadPeaks(url: string): Promise<Float32Array> {
  const hit = cache.get(url);
  if (hit) {
    // Most recently used last, so the oldest address is the one dropped.
    cache.delete(url);
    cache.set(url, hit);
    return hit;
  }
  const pending = decodePeaks(url);
  // A failed load is not kept: the next clip showing it tries again.
  pending.catch(() => cache.delete(url));
  cache.set(url, pending);
  while (cache.size > MAX_ENTRIES) cache.delete(cache.keys().next().value as string);
  return pending;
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
