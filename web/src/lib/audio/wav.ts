/** The part of a decoded AudioBuffer that encoding reads. */
export interface DecodedAudio {
  numberOfChannels: number;
  sampleRate: number;
  length: number;
  getChannelData(channel: number): Float32Array;
}

const HEADER_BYTES = 44;

function writeAscii(view: DataView, offset: number, text: string) {
  for (let i = 0; i < text.length; i++) view.setUint8(offset + i, text.charCodeAt(i));
}

/** One float sample as signed 16-bit: clamped to [-1, 1], negatives scaled by 32768, positives by 32767, truncated. */
export function toPcm16(sample: number): number {
  const s = Math.max(-1, Math.min(1, Number.isNaN(sample) ? 0 : sample));
  return Math.trunc(s < 0 ? s * 0x8000 : s * 0x7fff);
}

/** 16-bit PCM WAV of the decoded audio, frames interleaved channel 0 first. */
export function encodeWav(audio: DecodedAudio): Blob {
  const channels = audio.numberOfChannels;
  const frames = audio.length;
  const dataLength = frames * channels * 2;
  const buffer = new ArrayBuffer(HEADER_BYTES + dataLength);
  const view = new DataView(buffer);
  writeAscii(view, 0, 'RIFF');
  view.setUint32(4, 36 + dataLength, true);
  writeAscii(view, 8, 'WAVE');
  writeAscii(view, 12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, audio.sampleRate, true);
  view.setUint32(28, audio.sampleRate * channels * 2, true);
  view.setUint16(32, channels * 2, true);
  view.setUint16(34, 16, true);
  writeAscii(view, 36, 'data');
  view.setUint32(40, dataLength, true);

  const data = Array.from({ length: channels }, (_, c) => audio.getChannelData(c));
  const samples = new Int16Array(frames * channels);
  for (let f = 0; f < frames; f++) {
    for (let c = 0; c < channels; c++) samples[f * channels + c] = toPcm16(data[c][f]);
  }
  // Int16Array is host-endian; write through the view so the file is little-endian everywhere.
  for (let i = 0; i < samples.length; i++) view.setInt16(HEADER_BYTES + i * 2, samples[i], true);
  return new Blob([buffer], { type: 'audio/wav' });
}

/** Decodes any format the web view can read and hands it back as WAV; a decoding failure rejects. */
export async function convertToWav(blob: Blob): Promise<Blob> {
  const bytes = await blob.arrayBuffer();
  const context = new AudioContext();
  try {
    return encodeWav(await context.decodeAudioData(bytes));
  } finally {
    void context.close().catch(() => undefined);
  }
}

/** True when a file already is WAV by its type or its name. */
export function isWavFile(file: { name: string; type: string }): boolean {
  return file.type.toLowerCase().includes('wav') || file.name.toLowerCase().endsWith('.wav');
}

/** The file's name with its last extension replaced by ".wav"; a name without a dot stays as it is. */
export function wavFileName(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : `${name.slice(0, dot)}.wav`;
}

/**
 * A sample as the backend stores it: WAV files pass unchanged, anything else is converted; a file
 * the web view cannot decode is sent as it is and the backend judges it.
 */
export async function prepareSampleFile(file: File): Promise<File> {
  if (isWavFile(file)) return file;
  try {
    const wav = await convertToWav(file);
    return new File([wav], wavFileName(file.name), { type: 'audio/wav' });
  } catch {
    return file;
  }
}
