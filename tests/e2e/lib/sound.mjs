// What the private sound server plays, read from a sink's monitor while a test or benchmark runs.
import { spawn } from 'node:child_process';

const RATE = 16000;
// The stretch of samples the onset of a sound is placed within (5 ms).
const STEP = RATE / 200;

/**
 * Listens to a sink's monitor until stopped: every block of samples is kept with the wall-clock time it arrived,
 * so a start can be matched with the moment its sound came out.
 */
export function listenToSink(sink) {
  const child = spawn('parec', [`--device=${sink}.monitor`, '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', '--latency-msec=20'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const blocks = [];
  let carry = Buffer.alloc(0);
  child.stdout.on('data', (b) => {
    const buf = Buffer.concat([carry, b]);
    const n = Math.floor(buf.length / 2);
    carry = buf.subarray(n * 2);
    let sum = 0;
    // The level of each 5 ms of the block too: where in it a sound begins.
    const steps = [];
    let part = 0;
    for (let i = 0; i < n; i++) {
      const x = (buf.readInt16LE(i * 2) / 32768) ** 2;
      sum += x;
      part += x;
      if ((i + 1) % STEP === 0 || i === n - 1) {
        steps.push(Math.sqrt(part / ((i % STEP) + 1)));
        part = 0;
      }
    }
    if (n > 0) blocks.push({ at: Date.now(), rms: Math.sqrt(sum / n), samples: n, steps });
  });
  const ended = new Promise((r) => child.once('exit', r));
  return {
    /** The first block from `from` on (until `to`) louder than `level`: its arrival time, or null. */
    firstSound(from, to, level = 0.01) {
      return blocks.find((b) => b.at >= from && b.at <= to && b.rms > level)?.at ?? null;
    },
    /**
     * When the first sound from `from` on (until `to`) louder than `level` played, to 5 ms: a block arrives once its
     * last sample has played, so a sound that begins inside it began the rest of the block earlier. Null if none.
     */
    soundOnset(from, to, level = 0.01) {
      for (const b of blocks) {
        if (b.at < from || b.at > to + (b.samples / RATE) * 1000) continue;
        for (let k = 0; k < b.steps.length; k++) {
          const at = b.at - ((b.samples - k * STEP) / RATE) * 1000;
          if (at >= from && at <= to && b.steps[k] > level) return at;
        }
      }
      return null;
    },
    /** Whether a block has arrived after `at`: what was played until then has all been heard. */
    heardSince(at) {
      return blocks.length > 0 && blocks[blocks.length - 1].at > at;
    },
    loudest(from, to) {
      return blocks.filter((b) => b.at >= from && b.at <= to).reduce((m, b) => Math.max(m, b.rms), 0);
    },
    async stop() {
      child.kill('SIGTERM');
      await ended;
    },
  };
}
