import { describe, expect, it } from 'vitest';
import type { AudioChannel } from '@/lib/api/types';
import { formatDuration } from '@/lib/duration';
import { outputDeviceIds } from './deviceOutput';
import { silentWav } from './silentWav';

const ch = (id: string, device_ids: string[], is_default = false): AudioChannel => ({ id, name: id, device_ids, is_default });
const channels = [ch('default', ['device_default'], true), ch('desk', ['device_a', 'device_b']), ch('empty', [])];

describe('where a voice plays', () => {
  it.each([
    ['outside the shell', false, ['desk'], channels, null],
    ['links not loaded yet', true, undefined, channels, null],
    ['channels not loaded yet', true, ['desk'], undefined, null],
    ['only the default channel', true, ['default'], channels, null],
    ['only a channel without devices', true, ['empty'], channels, null],
    ['no links', true, [], channels, null],
    ['a routed channel', true, ['desk'], channels, ['device_a', 'device_b']],
    ['the default channel rides along in channel order', true, ['desk', 'default'], channels, ['device_default', 'device_a', 'device_b']],
  ] as const)('%s', (_name, native, ids, list, expected) => {
    expect(outputDeviceIds(native, ids as string[] | undefined, list as AudioChannel[] | undefined)).toEqual(expected);
  });
});

describe('small pieces of the bar', () => {
  it.each([
    [undefined, '0:00'],
    [0, '0:00'],
    [5.9, '0:05'],
    [65, '1:05'],
    [600, '10:00'],
  ])('%s s reads %s', (s, text) => expect(formatDuration(s)).toBe(text));

  it('keeps the audio output awake with one second of 8 kHz silence', () => {
    const wav = silentWav();
    expect(wav.length).toBe(16044);
    const view = new DataView(wav.buffer);
    expect(new TextDecoder().decode(wav.slice(0, 4))).toBe('RIFF');
    expect([view.getUint16(22, true), view.getUint32(24, true), view.getUint32(28, true), view.getUint16(32, true)]).toEqual([1, 8000, 16000, 2]);
    expect(view.getUint32(40, true)).toBe(16000);
    expect(wav.slice(44).every((b) => b === 0)).toBe(true);
  });
});
