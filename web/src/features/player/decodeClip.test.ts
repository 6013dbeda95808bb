import { describe, expect, it } from 'vitest';
import { wavBuffer } from './decodeClip';

// An output that makes buffers as the web view's does, within the rates it takes.
const context = {
  createBuffer(channels: number, length: number, sampleRate: number) {
    if (sampleRate < 3000 || sampleRate > 384000) throw new DOMException('rate', 'NotSupportedError');
    const data = Array.from({ length: channels }, () => new Float32Array(length));
    return {
      numberOfChannels: channels,
      length,
      sampleRate,
      duration: length / sampleRate,
      copyToChannel: (from: Float32Array, ch: number) => data[ch].set(from),
      getChannelData: (ch: number) => data[ch],
    };
  },
} as unknown as BaseAudioContext;

interface Wav {
  format?: number;
  channels?: number;
  rate?: number;
  bits: number;
  // Interleaved samples as the file stores them (already scaled to the format's integers, or floats).
  samples: number[];
  extensible?: boolean;
  // Chunks before 'data' (an odd-sized one is padded to an even length).
  before?: { name: string; size: number }[];
  claimed?: number; // what the data chunk says it holds, when not the truth
}

function wav({ format = 1, channels = 1, rate = 24000, bits, samples, extensible, before = [], claimed }: Wav): ArrayBuffer {
  const width = bits / 8;
  const fmtSize = extensible ? 40 : 16;
  const extra = before.reduce((n, c) => n + 8 + c.size + (c.size % 2), 0);
  const dataSize = samples.length * width;
  const bytes = new ArrayBuffer(12 + 8 + fmtSize + extra + 8 + dataSize);
  const v = new DataView(bytes);
  const text = (at: number, s: string) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  v.setUint32(4, bytes.byteLength - 8, true);
  text(8, 'WAVE');
  let at = 12;
  for (const c of before) {
    text(at, c.name);
    v.setUint32(at + 4, c.size, true);
    at += 8 + c.size + (c.size % 2);
  }
  text(at, 'fmt ');
  v.setUint32(at + 4, fmtSize, true);
  v.setUint16(at + 8, extensible ? 0xfffe : format, true);
  v.setUint16(at + 10, channels, true);
  v.setUint32(at + 12, rate, true);
  v.setUint32(at + 16, rate * channels * width, true);
  v.setUint16(at + 20, channels * width, true);
  v.setUint16(at + 22, bits, true);
  if (extensible) v.setUint16(at + 32, format, true);
  at += 8 + fmtSize;
  text(at, 'data');
  v.setUint32(at + 4, claimed ?? dataSize, true);
  at += 8;
  samples.forEach((s, i) => {
    const o = at + i * width;
    if (format === 3) {
      if (bits === 32) v.setFloat32(o, s, true);
      else v.setFloat64(o, s, true);
    } else if (bits === 8) v.setUint8(o, s);
    else if (bits === 16) v.setInt16(o, s, true);
    else if (bits === 24) {
      v.setUint8(o, s & 0xff);
      v.setUint8(o + 1, (s >> 8) & 0xff);
      v.setInt8(o + 2, s >> 16);
    } else v.setInt32(o, s, true);
  });
  return bytes;
}

const channelsOf = (b: AudioBuffer) => Array.from({ length: b.numberOfChannels }, (_, i) => [...b.getChannelData(i)]);

describe('reading a WAV clip without the decoder', () => {
  it.each([
    ['16-bit mono', { bits: 16, samples: [0, 16384, -32768, 32767] }, [[0, 0.5, -1, 32767 / 32768]]],
    ['8-bit, unsigned', { bits: 8, samples: [128, 192, 0, 255] }, [[0, 0.5, -1, 127 / 128]]],
    ['24-bit', { bits: 24, samples: [0, 4194304, -8388608, -1] }, [[0, 0.5, -1, -1 / 8388608]]],
    ['32-bit integer', { bits: 32, samples: [1073741824, -2147483648] }, [[0.5, -1]]],
    ['32-bit float', { format: 3, bits: 32, samples: [0.25, -0.75] }, [[0.25, -0.75]]],
    ['64-bit float', { format: 3, bits: 64, samples: [0.125, -1] }, [[0.125, -1]]],
    ['stereo, interleaved', { channels: 2, bits: 16, samples: [16384, -16384, 0, 8192] }, [[0.5, 0], [-0.5, 0.25]]],
    ['extensible, 16-bit', { extensible: true, bits: 16, samples: [16384] }, [[0.5]]],
    ['after other chunks, one of odd size', { bits: 16, samples: [16384], before: [{ name: 'LIST', size: 5 }, { name: 'fact', size: 4 }] }, [[0.5]]],
    ['claiming more than it holds (written as it streamed)', { bits: 16, samples: [16384, 0, 16384], claimed: 0xffffffff }, [[0.5, 0, 0.5]]],
    ['ending within a frame', { channels: 2, bits: 16, samples: [16384, 16384, 8192], claimed: 6 }, [[0.5], [0.5]]],
  ] as [string, Wav, number[][]][])('reads %s', (_, file, expected) => {
    const buffer = wavBuffer(wav(file), context);
    expect(buffer).not.toBeNull();
    expect(channelsOf(buffer!)).toEqual(expected);
    expect(buffer!.sampleRate).toBe(file.rate ?? 24000);
  });

  it.each([
    ['not a WAV file', new TextEncoder().encode('ID3\u0003 an MP3 file, say').buffer],
    ['too short to be one', new Uint8Array([82, 73, 70, 70]).buffer],
    ['compressed (A-law)', wav({ format: 6, bits: 8, samples: [1, 2] })],
    ['12-bit samples', wav({ bits: 12, samples: [] })],
    ['no samples', wav({ bits: 16, samples: [] })],
    ['a rate the output cannot take', wav({ rate: 1000, bits: 16, samples: [1, 2] })],
  ])('leaves %s to the decoder', (_, bytes) => {
    expect(wavBuffer(bytes as ArrayBuffer, context)).toBeNull();
  });
});
