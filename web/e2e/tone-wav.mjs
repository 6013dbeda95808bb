// Plain JavaScript so that the Node scripts in bench/ can use it as well as the Playwright fixtures.

/** The 44-byte head of a mono 16-bit PCM WAV holding `frames` samples at `rate`. */
export function wavHead(frames, rate) {
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + frames * 2, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(frames * 2, 40);
  return head;
}

/** A mono 16-bit PCM WAV of a sine tone, `seconds` long. */
export function toneWav(seconds, { hz = 440, rate = 16000, amplitude = 8000 } = {}) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * amplitude), i * 2);
  return Buffer.concat([wavHead(frames, rate), data]);
}
