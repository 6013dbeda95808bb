import { encodeWav } from './wav';

/** One running microphone take: `stop` resolves with the recorded audio, `cancel` drops it. */
export interface Take {
  stop(): Promise<Blob>;
  cancel(): void;
  onError?: (message: string) => void;
}

const OPUS_WEBM = 'audio/webm;codecs=opus';

/** A take through MediaRecorder: one chunk for the whole take, joined as WebM. */
export function startMediaRecorderTake(stream: MediaStream, onError: (message: string) => void): Take {
  const recorder =
    typeof MediaRecorder.isTypeSupported === 'function' && MediaRecorder.isTypeSupported(OPUS_WEBM)
      ? new MediaRecorder(stream, { mimeType: OPUS_WEBM })
      : new MediaRecorder(stream);
  const chunks: Blob[] = [];
  let settle: ((blob: Blob) => void) | null = null;
  const done = new Promise<Blob>((resolve) => (settle = resolve));
  recorder.ondataavailable = (event) => {
    if (event.data && event.data.size > 0) chunks.push(event.data);
  };
  recorder.onstop = () => settle?.(new Blob(chunks, { type: 'audio/webm' }));
  recorder.onerror = (event) => {
    console.error('MediaRecorder error:', event);
    onError('Recording error occurred');
  };
  recorder.start();
  return {
    stop() {
      if (recorder.state !== 'inactive') recorder.stop();
      return done;
    },
    cancel() {
      chunks.length = 0;
      recorder.onstop = null;
      if (recorder.state !== 'inactive') recorder.stop();
    },
  };
}

/**
 * A take as raw PCM through Web Audio, for web views whose MediaRecorder cannot record: the
 * samples are collected as they arrive and written as WAV at the end, so no decoding step follows.
 */
export function startPcmTake(stream: MediaStream): Take {
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const channels = Math.max(1, Math.min(2, source.channelCount || 1));
  const processor = context.createScriptProcessor(4096, channels, channels);
  const parts: Float32Array[][] = Array.from({ length: channels }, () => []);
  let frames = 0;
  processor.onaudioprocess = (event) => {
    for (let c = 0; c < channels; c++) parts[c].push(new Float32Array(event.inputBuffer.getChannelData(c)));
    frames += event.inputBuffer.length;
  };
  source.connect(processor);
  // A processor only runs while connected to the output; it writes silence there.
  processor.connect(context.destination);
  void context.resume().catch(() => undefined);

  const release = () => {
    processor.onaudioprocess = null;
    source.disconnect();
    processor.disconnect();
    void context.close().catch(() => undefined);
  };
  return {
    async stop() {
      const rate = context.sampleRate;
      release();
      const joined = parts.map((list) => {
        const all = new Float32Array(frames);
        let at = 0;
        for (const part of list) {
          all.set(part.subarray(0, Math.min(part.length, frames - at)), at);
          at += part.length;
        }
        return all;
      });
      return encodeWav({ numberOfChannels: channels, sampleRate: rate, length: frames, getChannelData: (c) => joined[c] });
    },
    cancel() {
      release();
      parts.forEach((list) => (list.length = 0));
    },
  };
}
