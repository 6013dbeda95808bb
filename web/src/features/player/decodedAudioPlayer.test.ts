import { afterEach, describe, expect, it, vi } from 'vitest';
import { DecodedAudioPlayer } from './decodedAudioPlayer';
import { decodeAhead, decodedClip } from './decodeClip';

// Just enough of a Web Audio context for the library's player: a gain, buffer sources that remember their buffer,
// and a decoder that counts its calls.
function fakeContext() {
  const sources: { buffer: unknown }[] = [];
  const node = () => ({ connect: vi.fn(), disconnect: vi.fn(), gain: { value: 1 } });
  const context = {
    currentTime: 0,
    destination: {},
    sources,
    createGain: node,
    createBufferSource: () => {
      const source = { ...node(), buffer: null as unknown, playbackRate: { value: 1 }, start: vi.fn(), stop: vi.fn(), onended: null };
      sources.push(source);
      return source;
    },
    decodeAudioData: vi.fn(async (bytes: ArrayBuffer) => fakeBuffer(bytes.byteLength)),
  };
  return context;
}

function fakeBuffer(length: number) {
  const channels = [new Float32Array(length), new Float32Array(length)];
  return { duration: length / 100, numberOfChannels: 2, getChannelData: (i: number) => channels[i] } as unknown as AudioBuffer;
}

afterEach(() => vi.unstubAllGlobals());

describe('the player handed decoded audio', () => {
  it('plays the prepared audio for its address without fetching it, and fetches any other address as before', async () => {
    const fetches: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      fetches.push(url);
      return new Response(new ArrayBuffer(40));
    });
    const context = fakeContext();
    const player = new DecodedAudioPlayer(context as unknown as AudioContext);
    const buffer = fakeBuffer(300);
    const loaded = vi.fn();
    player.on('loadedmetadata', loaded);

    player.prepare('http://x/audio/a', buffer);
    player.src = 'http://x/audio/a';
    expect(player.src).toBe('http://x/audio/a');
    expect(loaded).toHaveBeenCalledTimes(1);
    expect(player.duration).toBe(3);
    await player.play();
    expect(context.sources.at(-1)?.buffer).toBe(buffer);
    expect(fetches).toEqual([]);

    // What was prepared serves once: the same address set again, or another one, is fetched and decoded.
    player.pause();
    player.src = 'http://x/audio/b';
    await vi.waitFor(() => expect(loaded).toHaveBeenCalledTimes(2));
    expect(fetches).toEqual(['http://x/audio/b']);
    expect(player.duration).toBe(0.4);
  });
});

describe('clips decoded ahead of the bar', () => {
  it('are fetched and decoded once and taken by the bar; a clip asked for later is decoded then', async () => {
    const fetches: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      fetches.push(url);
      return url.endsWith('/missing') ? new Response('', { status: 404, statusText: 'Not Found' }) : new Response(new ArrayBuffer(80));
    });
    const context = fakeContext() as unknown as BaseAudioContext;
    decodeAhead('http://x/audio/a', context);
    decodeAhead('http://x/audio/a', context); // asked again while under way: nothing more
    const clip = await decodedClip('http://x/audio/a', context);
    expect(clip.duration).toBe(0.8);
    expect(clip.peaks).toHaveLength(2);
    expect(fetches).toEqual(['http://x/audio/a']);

    // Taken once: the bar asking again (another opening of the same address) decodes anew.
    await decodedClip('http://x/audio/a', context);
    expect(fetches).toEqual(['http://x/audio/a', 'http://x/audio/a']);

    // A clip decoded ahead that the bar no longer wants is dropped for the one it asks for; failures reach the bar.
    decodeAhead('http://x/audio/missing', context);
    await expect(decodedClip('http://x/audio/missing', context)).rejects.toThrow('Failed to fetch http://x/audio/missing: 404 (Not Found)');
    decodeAhead('http://x/audio/b', context);
    await decodedClip('http://x/audio/c', context);
    expect(fetches.slice(3)).toEqual(['http://x/audio/b', 'http://x/audio/c']);
  });
});
