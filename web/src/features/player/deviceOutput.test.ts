// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { AudioChannel } from '@/lib/api/types';
import { formatDuration } from '@/lib/duration';
import { outputDeviceIds } from './deviceOutput';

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
});
