/** A recorded take carries its wall-clock length, which a container without duration metadata cannot give. */
export type RecordedFile = File & { recordedDuration?: number };

/** m:ss — whole minutes, then the remaining seconds floored and padded to two digits. */
export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const minutes = Math.floor(total / 60);
  return `${minutes}:${String(total % 60).padStart(2, '0')}`;
}

function durationFromMetadata(file: Blob): Promise<number> {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const audio = new Audio();
    audio.preload = 'metadata';
    audio.addEventListener('loadedmetadata', () => {
      URL.revokeObjectURL(url);
      if (Number.isFinite(audio.duration) && audio.duration > 0) resolve(audio.duration);
      else reject(new Error('Audio file has invalid duration metadata'));
    });
    audio.addEventListener('error', () => {
      URL.revokeObjectURL(url);
      reject(new Error('Failed to load audio file'));
    });
    audio.src = url;
  });
}

/** Length in seconds: the recorded length when known, else the decoded length, else the media element's metadata. */
export async function getAudioDuration(file: Blob & { recordedDuration?: number }): Promise<number> {
  if (typeof file.recordedDuration === 'number' && Number.isFinite(file.recordedDuration)) return file.recordedDuration;
  try {
    const context = new AudioContext();
    try {
      const decoded = await context.decodeAudioData(await file.arrayBuffer());
      return decoded.duration;
    } finally {
      void context.close().catch(() => undefined);
    }
  } catch {
    return durationFromMetadata(file);
  }
}

/** Wraps a recording as the file the sample field takes. */
export function recordedFile(blob: Blob, name: string, type: string, seconds: number): RecordedFile {
  const file = new File([blob], name, { type }) as RecordedFile;
  file.recordedDuration = seconds;
  return file;
}
