// Microphone takes recorded by the app's shell (PulseAudio, opened in tens of milliseconds) rather than by the web
// view, whose microphone takes up to a second to start. The page reads the take's 16-bit samples while it runs.

/** What the shell answers for a take: the samples since the last read (Base64 of 16-bit little-endian values). */
export interface TakePiece {
  audio: string;
  sampleRate: number;
  total: number;
  recording: boolean;
  error: string | null;
}

export type ShellInvoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** The chord's take, begun by the shell at the press; without a name the take is the calling window's own. */
export type TakeName = 'hotkey' | undefined;

export function decodePcm(base64: string): Int16Array {
  const text = atob(base64);
  const samples = new Int16Array(text.length >> 1);
  for (let i = 0; i < samples.length; i++) {
    const v = text.charCodeAt(2 * i) | (text.charCodeAt(2 * i + 1) << 8);
    samples[i] = v >= 0x8000 ? v - 0x10000 : v;
  }
  return samples;
}

/** 16-bit mono WAV of the samples. */
export function pcmWav(samples: Int16Array, sampleRate: number): Blob {
  const buffer = new ArrayBuffer(44 + samples.length * 2);
  const view = new DataView(buffer);
  const ascii = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + samples.length * 2, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) view.setInt16(44 + i * 2, samples[i], true);
  return new Blob([buffer], { type: 'audio/wav' });
}

export interface NativeTakeResult {
  wav: Blob;
  seconds: number;
  /** Why the take ended before it was stopped (the microphone went away), or null. */
  error: string | null;
}

/**
 * One take in the shell, read piece by piece. Reads and the stop run one after another, so the samples arrive
 * in order and the stop's answer holds the last of them.
 */
export class NativeTake {
  private pieces: Int16Array[] = [];
  private queue: Promise<unknown> = Promise.resolve();
  sampleRate = 16000;
  total = 0;
  recording = true;
  error: string | null = null;

  constructor(
    private readonly invoke: ShellInvoke,
    private readonly take: TakeName,
    private readonly onAudio?: (samples: Int16Array, sampleRate: number) => void,
  ) {}

  get seconds(): number {
    return this.total / this.sampleRate;
  }

  /** Reads what was recorded since the last read; afterwards `recording` and `error` tell where the take stands. */
  read(): Promise<void> {
    return this.enqueue('read_microphone_take');
  }

  /** Ends the take (a take the shell has already ended just hands over its rest) and answers all of it. */
  async stop(): Promise<NativeTakeResult> {
    await this.enqueue('stop_microphone_take');
    const all = new Int16Array(this.total);
    let at = 0;
    for (const p of this.pieces) {
      all.set(p.subarray(0, Math.min(p.length, all.length - at)), at);
      at += p.length;
    }
    return { wav: pcmWav(all, this.sampleRate), seconds: this.seconds, error: this.error };
  }

  /** Ends the take and drops it. */
  cancel(): void {
    this.pieces = [];
    void this.enqueue('stop_microphone_take').catch(() => {});
  }

  private enqueue(cmd: string): Promise<void> {
    const args = this.take ? { take: this.take } : {};
    const next = this.queue.then(async () => {
      const piece = await this.invoke<TakePiece>(cmd, args);
      const samples = decodePcm(piece.audio);
      this.sampleRate = piece.sampleRate || this.sampleRate;
      if (samples.length > 0) {
        this.pieces.push(samples);
        this.total += samples.length;
        this.onAudio?.(samples, this.sampleRate);
      }
      this.recording = piece.recording;
      this.error = piece.error ?? null;
    });
    this.queue = next.catch(() => {});
    return next;
  }
}
