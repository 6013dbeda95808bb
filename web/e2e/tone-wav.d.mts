/** A mono 16-bit PCM WAV of a sine tone, `seconds` long. */
export function toneWav(seconds: number, options?: { hz?: number; rate?: number; amplitude?: number }): Buffer;
