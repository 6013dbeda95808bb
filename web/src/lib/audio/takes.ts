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

// Collects input on the audio thread and hands it over in blocks of 4096 frames: a main-thread processor
// loses whole blocks whenever the page is busy, which cut takes to half their length in WebKitGTK.
const TAP_SOURCE = `class QuillmarPcmTap extends AudioWorkletProcessor {
  constructor() { super(); this.parts = []; this.frames = 0; }
  process(inputs) {
    const input = inputs[0];
    if (input && input.length) {
      this.parts.push(input.map((c) => c.slice(0)));
      this.frames += input[0].length;
      if (this.frames >= 4096) { this.port.postMessage(this.parts); this.parts = []; this.frames = 0; }
    }
    return true;
  }
}
registerProcessor('quillmar-pcm-tap', QuillmarPcmTap);`;

/**
 * A take as raw PCM through Web Audio, for web views whose MediaRecorder cannot record: the samples are
 * collected as they arrive and written as WAV at the end, so no decoding step follows.
 */
export async function startPcmTake(stream: MediaStream): Promise<Take> {
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const channels = Math.max(1, Math.min(2, source.channelCount || 1));
  const parts: Float32Array[][] = Array.from({ length: channels }, () => []);
  let frames = 0;
  // The audio graph can take a second or two to start rendering (WebKitGTK's GStreamer pipeline): the take
  // counts from its first block, so a 3 s take holds 3 s of sound.
  let started: () => void = () => {};
  const firstBlock = new Promise<void>((resolve) => (started = resolve));
  const collect = (block: Float32Array[]) => {
    started();
    for (let c = 0; c < channels; c++) parts[c].push(block[Math.min(c, block.length - 1)]);
    frames += block[0].length;
  };

  let node: AudioNode;
  if (context.audioWorklet) {
    const url = URL.createObjectURL(new Blob([TAP_SOURCE], { type: 'text/javascript' }));
    try {
      await context.audioWorklet.addModule(url);
    } finally {
      URL.revokeObjectURL(url);
    }
    const tap = new AudioWorkletNode(context, 'quillmar-pcm-tap', { numberOfInputs: 1, numberOfOutputs: 1, channelCount: channels, channelCountMode: 'explicit' });
    tap.port.onmessage = (event: MessageEvent<Float32Array[][]>) => event.data.forEach(collect);
    node = tap;
  } else {
    const processor = context.createScriptProcessor(4096, channels, channels);
    processor.onaudioprocess = (event) =>
      collect(Array.from({ length: channels }, (_, c) => new Float32Array(event.inputBuffer.getChannelData(c))));
    node = processor;
  }
  source.connect(node);
  // The node only runs while connected to the output; it writes silence there.
  node.connect(context.destination);
  void context.resume().catch(() => undefined);
  await Promise.race([firstBlock, new Promise((resolve) => setTimeout(resolve, 5000))]);

  const release = () => {
    source.disconnect();
    node.disconnect();
    void context.close().catch(() => undefined);
  };
  return {
    async stop() {
      const rate = context.sampleRate;
      // Let the audio thread hand over what it still holds.
      await new Promise((resolve) => setTimeout(resolve, 50));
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
