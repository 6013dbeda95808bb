import { encodeWav } from './wav';

/** One running microphone take: `stop` resolves with the recorded audio, `cancel` drops it. */
export interface Take {
  stop(): Promise<Blob>;
  cancel(): void;
  onError?: (message: string) => void;
  /** When the take's first sound was recorded (milliseconds since the epoch), where that differs from its start call. */
  startedAt?: number;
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
// The graph renders from the moment the context runs, but WebKitGTK's capture pipeline delivers its first
// samples up to a second or two later: until then the source reads as digital silence (exact zeros). The take
// begins with the first block holding anything else, or when "start" arrives (a microphone that stays silent),
// and that block goes at once so the page can start the take's clock. Each hand-over carries the context time
// of its first frame. "flush" hands over what is held and answers "flushed", so a stop keeps the last block's
// sound too.
export const TAP_SOURCE = `class QuillmarPcmTap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.parts = [];
    this.frames = 0;
    this.time = 0;
    this.waiting = true;
    this.port.onmessage = (event) => {
      if (event.data === 'start') this.waiting = false;
      if (event.data !== 'flush') return;
      this.send();
      this.port.postMessage('flushed');
    };
  }
  send() {
    if (this.parts.length) this.port.postMessage({ time: this.time, parts: this.parts });
    this.parts = [];
    this.frames = 0;
  }
  process(inputs) {
    const input = inputs[0];
    if (!input || !input.length) return true;
    const first = this.waiting;
    if (first) {
      if (input.every((c) => c.every((v) => v === 0))) return true;
      this.waiting = false;
    }
    if (!this.parts.length) this.time = currentTime;
    this.parts.push(input.map((c) => c.slice(0)));
    this.frames += input[0].length;
    if (first || this.frames >= 4096) this.send();
    return true;
  }
}
registerProcessor('quillmar-pcm-tap', QuillmarPcmTap);`;

/** How long a stop waits for the audio thread's last frames before it ends the take without them. */
const FLUSH_LIMIT_MS = 500;
/** How long a take waits for the microphone's first sound before it records what comes, silence included. */
const FIRST_BLOCK_LIMIT_MS = 5000;

/**
 * The audio context of a PCM take and its tap module, made ready while the microphone opens: the two together
 * take a second or more in WebKitGTK, all of it sound the take would miss. `close` releases an unused one.
 */
export interface PcmContext {
  context: AudioContext;
  ready: Promise<void>;
  close(): void;
}

export function preparePcmContext(): PcmContext {
  const context = new AudioContext();
  let ready: Promise<void> = Promise.resolve();
  if (context.audioWorklet) {
    const url = URL.createObjectURL(new Blob([TAP_SOURCE], { type: 'text/javascript' }));
    ready = context.audioWorklet.addModule(url).finally(() => URL.revokeObjectURL(url));
    // A caller that gives up before awaiting must not leave an unhandled rejection behind.
    ready.catch(() => undefined);
  }
  return { context, ready, close: () => void context.close().catch(() => undefined) };
}

/**
 * A take as raw PCM through Web Audio, for web views whose MediaRecorder cannot record: the samples are
 * collected as they arrive and written as WAV at the end, so no decoding step follows. The take's `startedAt`
 * is when the microphone's first sound was recorded.
 */
export async function startPcmTake(stream: MediaStream, prepared: PcmContext = preparePcmContext()): Promise<Take> {
  try {
    return await runPcmTake(stream, prepared);
  } catch (err) {
    prepared.close();
    throw err;
  }
}

async function runPcmTake(stream: MediaStream, prepared: PcmContext): Promise<Take> {
  const { context } = prepared;
  const source = context.createMediaStreamSource(stream);
  const channels = Math.max(1, Math.min(2, source.channelCount || 1));
  const parts: Float32Array[][] = Array.from({ length: channels }, () => []);
  let frames = 0;
  // The take's clock starts with its first frame of sound, so a take shown as 3 s long holds 3 s of sound.
  // Messages from the audio thread arrive late when the page is busy: times come from the context's clock,
  // which the audio thread and the page share. `firstTime` is the context time of the take's first frame.
  let startedAt: number | undefined;
  let firstTime: number | undefined;
  let started: () => void = () => {};
  const firstBlock = new Promise<void>((resolve) => (started = resolve));
  const collect = (block: Float32Array[], time?: number) => {
    if (startedAt === undefined) {
      firstTime = time ?? Math.max(0, context.currentTime - block[0].length / context.sampleRate);
      startedAt = Date.now() - Math.max(0, context.currentTime - firstTime) * 1000;
      started();
    }
    for (let c = 0; c < channels; c++) parts[c].push(block[Math.min(c, block.length - 1)]);
    frames += block[0].length;
  };

  let node: AudioNode;
  let flush: () => Promise<void> = () => new Promise((resolve) => setTimeout(resolve, 50));
  let startAnyway: () => void;
  if (context.audioWorklet) {
    await prepared.ready;
    const tap = new AudioWorkletNode(context, 'quillmar-pcm-tap', { numberOfInputs: 1, numberOfOutputs: 1, channelCount: channels, channelCountMode: 'explicit' });
    let flushed: (() => void) | null = null;
    tap.port.onmessage = (event: MessageEvent<{ time: number; parts: Float32Array[][] } | 'flushed'>) => {
      const data = event.data;
      if (data === 'flushed') flushed?.();
      else data.parts.forEach((block, i) => collect(block, i === 0 ? data.time : undefined));
    };
    flush = () =>
      new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, FLUSH_LIMIT_MS);
        flushed = () => {
          clearTimeout(timer);
          resolve();
        };
        tap.port.postMessage('flush');
      });
    startAnyway = () => tap.port.postMessage('start');
    node = tap;
  } else {
    const processor = context.createScriptProcessor(4096, channels, channels);
    let waiting = true;
    startAnyway = () => (waiting = false);
    processor.onaudioprocess = (event) => {
      const block = Array.from({ length: channels }, (_, c) => new Float32Array(event.inputBuffer.getChannelData(c)));
      if (waiting && block.every((c) => c.every((v) => v === 0))) return;
      waiting = false;
      collect(block);
    };
    node = processor;
  }
  source.connect(node);
  // The node only runs while connected to the output; it writes silence there.
  node.connect(context.destination);
  void context.resume().catch(() => undefined);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const silent = await Promise.race([
    firstBlock.then(() => false),
    new Promise<boolean>((resolve) => (timer = setTimeout(() => resolve(true), FIRST_BLOCK_LIMIT_MS))),
  ]);
  clearTimeout(timer);
  const begun = Date.now();
  if (silent) startAnyway();

  const release = () => {
    source.disconnect();
    node.disconnect();
    prepared.close();
  };
  return {
    startedAt: startedAt ?? begun,
    async stop() {
      const rate = context.sampleRate;
      // The audio thread goes on recording until the flush reaches it: what it rendered after this moment is
      // not part of the take.
      const stoppedAt = context.currentTime;
      await flush();
      release();
      const length =
        firstTime === undefined ? frames : Math.min(frames, Math.max(0, Math.round((stoppedAt - firstTime) * rate)));
      const joined = parts.map((list) => {
        const all = new Float32Array(length);
        let at = 0;
        for (const part of list) {
          if (at >= length) break;
          all.set(part.subarray(0, Math.min(part.length, length - at)), at);
          at += part.length;
        }
        return all;
      });
      return encodeWav({ numberOfChannels: channels, sampleRate: rate, length, getChannelData: (c) => joined[c] });
    },
    cancel() {
      release();
      parts.forEach((list) => (list.length = 0));
    },
  };
}
