/** A mono 16-bit PCM WAV of a sine tone, `seconds` long. */
export function toneWav(seconds: number, options?: { hz?: number; rate?: number; amplitude?: number }): Buffer;
/** The 44-byte head of a mono 16-bit PCM WAV holding `frames` samples at `rate`. */
export function wavHead(frames: number, rate: number): Buffer;
