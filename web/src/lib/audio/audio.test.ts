// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { formatDuration, getAudioDuration, recordedFile } from './duration';
import { encodeWav, isWavFile, prepareSampleFile, wavFileName } from './wav';

function decoded(channels: number[][], sampleRate = 48000) {
  return {
    numberOfChannels: channels.length,
    sampleRate,
    length: channels[0].length,
    getChannelData: (c: number) => Float32Array.from(channels[c]),
  };
}

async function pcm(blob: Blob): Promise<{ view: DataView; samples: number[] }> {
  const view = new DataView(await blob.arrayBuffer());
  const samples: number[] = [];
  for (let at = 44; at < view.byteLength; at += 2) samples.push(view.getInt16(at, true));
  return { view, samples };
}

const ascii = (view: DataView, at: number, n: number) =>
  String.fromCharCode(...Array.from({ length: n }, (_, i) => view.getUint8(at + i)));

describe('encodeWav', () => {
  it.each([
    [-1, -32768],
    [1, 32767],
    [1.5, 32767],
    [-1.5, -32768],
    [0, 0],
    [0.5, 16383], // 16383.5 truncated toward zero
    [-0.5, -16384],
    [-0.00002, 0], // -0.655… truncated toward zero
  ])('%d is written as %d', async (input, expected) => {
    const { samples } = await pcm(encodeWav(decoded([[input]])));
    expect(samples).toEqual([expected]);
  });

  it('writes the header and interleaves stereo frames left first', async () => {
    const blob = encodeWav(decoded([[0.25, -1], [1, 0]], 44100));
    expect(blob.type).toBe('audio/wav');
    const { view, samples } = await pcm(blob);
    expect(ascii(view, 0, 4) + ascii(view, 8, 8) + ascii(view, 36, 4)).toBe('RIFFWAVEfmt data');
    expect([view.getUint32(4, true), view.getUint16(20, true), view.getUint16(22, true)]).toEqual([36 + 8, 1, 2]);
    expect([view.getUint32(24, true), view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true)]).toEqual([
      44100,
      44100 * 4,
      4,
      16,
    ]);
    expect(view.getUint32(40, true)).toBe(8);
    expect(samples).toEqual([8191, 32767, -32768, 0]);
  });
});

describe('sample files become WAV', () => {
  it.each([
    [{ name: 'take.WAV', type: '' }, true],
    [{ name: 'x', type: 'audio/x-wav' }, true],
    [{ name: 'clip.mp3', type: 'audio/mpeg' }, false],
  ])('%j is WAV already: %s', (file, expected) => expect(isWavFile(file)).toBe(expected));

  it.each([
    ['clip.mp3', 'clip.wav'],
    ['my.take.webm', 'my.take.wav'],
    ['noextension', 'noextension'],
  ])('%s is sent as %s', (name, expected) => expect(wavFileName(name)).toBe(expected));

  it('sends a file the web view cannot decode as it is', async () => {
    const file = new File(['not audio'], 'clip.mp3', { type: 'audio/mpeg' });
    // jsdom has no audio decoding at all: the conversion fails.
    expect(await prepareSampleFile(file)).toBe(file);
  });
});

describe('formatDuration', () => {
  it.each([
    [7, '0:07'],
    [90, '1:30'],
    [29.99, '0:29'],
    [0, '0:00'],
    [-3, '0:00'],
    [Number.NaN, '0:00'],
    [3600, '60:00'],
  ])('%d s → %s', (seconds, text) => expect(formatDuration(seconds)).toBe(text));
});

describe('getAudioDuration', () => {
  const originalAudio = globalThis.Audio;
  afterEach(() => {
    globalThis.Audio = originalAudio;
    vi.unstubAllGlobals();
  });

  /** A media element that reports the given metadata duration, or fails to load. */
  function stubMediaElement(outcome: number | 'error') {
    const revoked: string[] = [];
    vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:x');
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u) => void revoked.push(u));
    class FakeAudio extends EventTarget {
      duration = Number.NaN;
      preload = '';
      set src(_url: string) {
        setTimeout(() => {
          if (outcome === 'error') this.dispatchEvent(new Event('error'));
          else {
            this.duration = outcome;
            this.dispatchEvent(new Event('loadedmetadata'));
          }
        });
      }
    }
    globalThis.Audio = FakeAudio as unknown as typeof Audio;
    return revoked;
  }

  function stubDecoder(result: number | 'fail') {
    const closed = vi.fn(() => Promise.resolve());
    vi.stubGlobal(
      'AudioContext',
      class {
        decodeAudioData = () => (result === 'fail' ? Promise.reject(new Error('bad')) : Promise.resolve({ duration: result }));
        close = closed;
      },
    );
    return closed;
  }

  it('answers a recorded length without decoding', async () => {
    const closed = stubDecoder(99);
    const file = recordedFile(new Blob(['x']), 'recording-1.wav', 'audio/wav', 3.2);
    expect(await getAudioDuration(file)).toBe(3.2);
    expect(closed).not.toHaveBeenCalled();
  });

  it('decodes a file without a recorded length and closes the context', async () => {
    const closed = stubDecoder(12.5);
    expect(await getAudioDuration(new File(['x'], 'a.wav'))).toBe(12.5);
    expect(closed).toHaveBeenCalled();
  });

  it.each([
    [4.25, 4.25],
    [Number.POSITIVE_INFINITY, 'Audio file has invalid duration metadata'],
    [0, 'Audio file has invalid duration metadata'],
    ['error' as const, 'Failed to load audio file'],
  ])('falls back to the media element when decoding fails (%s)', async (metadata, expected) => {
    const closed = stubDecoder('fail');
    const revoked = stubMediaElement(metadata);
    const probe = getAudioDuration(new File(['x'], 'a.webm'));
    if (typeof expected === 'number') expect(await probe).toBe(expected);
    else await expect(probe).rejects.toThrow(expected);
    expect(closed).toHaveBeenCalled();
    expect(revoked).toEqual(['blob:x']);
  });
});
