import { getAudioDuration } from '@/lib/audio/duration';

export const MAX_SAMPLE_SECONDS = 30;

export type SampleCheck =
  | { kind: 'ok'; seconds: number }
  | { kind: 'tooLong'; seconds: number }
  | { kind: 'failed'; message: string; recorded: boolean };

/** Our own takes may carry no length a decoder can read (a restored WebM); their field is not marked for it. */
export const isOwnTake = (name: string) => name.startsWith('recording-') || name.startsWith('system-audio-');

export async function checkSample(file: File): Promise<SampleCheck> {
  try {
    const seconds = await getAudioDuration(file);
    return seconds > MAX_SAMPLE_SECONDS ? { kind: 'tooLong', seconds } : { kind: 'ok', seconds };
  } catch (error) {
    console.error('Failed to get audio duration:', error);
    return { kind: 'failed', message: error instanceof Error ? error.message : '', recorded: isOwnTake(file.name) };
  }
}
