// What the private sound server plays, read from a sink's monitor while a test or benchmark runs.
import { spawn } from 'node:child_process';

const RATE = 16000;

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
    for (let i = 0; i < n; i++) sum += (buf.readInt16LE(i * 2) / 32768) ** 2;
    if (n > 0) blocks.push({ at: Date.now(), rms: Math.sqrt(sum / n), samples: n });
  });
  const ended = new Promise((r) => child.once('exit', r));
  return {
    /** The first block from `from` on (until `to`) louder than `level`: its arrival time, or null. */
    firstSound(from, to, level = 0.01) {
      return blocks.find((b) => b.at >= from && b.at <= to && b.rms > level)?.at ?? null;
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
