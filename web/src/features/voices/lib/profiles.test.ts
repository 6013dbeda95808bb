// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { exportSlug } from '@/lib/fileNames';
import { isProfileSupported, orderBySupport, profileArchiveName } from './profiles';

const cloned = { voice_type: 'cloned' };
const legacy = { voice_type: undefined };
const designed = { voice_type: 'designed' };
const kokoroPreset = { voice_type: 'preset', preset_engine: 'kokoro' };
const customPreset = { voice_type: 'preset', preset_engine: 'qwen_custom_voice' };

describe('which profiles an engine supports', () => {
  it.each([
    ['kokoro', kokoroPreset, true],
    ['kokoro', customPreset, false],
    ['kokoro', cloned, false],
    ['kokoro', designed, false],
    ['qwen_custom_voice', customPreset, true],
    ['qwen_custom_voice', legacy, false],
    ['qwen', cloned, true],
    ['qwen', legacy, true], // a missing type counts as cloned
    ['qwen', designed, true],
    ['qwen', kokoroPreset, false],
    ['luxtts', customPreset, false],
    ['tada', designed, true],
  ])('%s with %j: %s', (engine, profile, expected) => {
    expect(isProfileSupported(profile, engine)).toBe(expected);
  });

  it('puts the supported ones first and keeps the server order within each group', () => {
    const list = [
      { id: 'a', ...cloned },
      { id: 'b', ...kokoroPreset },
      { id: 'c', ...designed },
      { id: 'd', ...kokoroPreset },
    ];
    expect(orderBySupport(list, 'kokoro').map((m) => [m.profile.id, m.supported])).toEqual([
      ['b', true],
      ['d', true],
      ['a', false],
      ['c', false],
    ]);
  });
});

describe('export file names', () => {
  it.each([
    ['My Voice 2', 'profile-my-voice-2.quillmar.zip'],
    ["Anna's Voice!", 'profile-anna-s-voice-.quillmar.zip'],
    ['Zoë Ångström', 'profile-zo---ngstr-m.quillmar.zip'],
    ['日本語', 'profile-profile.quillmar.zip'],
    ['!!!', 'profile-profile.quillmar.zip'],
    ['', 'profile-profile.quillmar.zip'],
  ])('%j → %s', (name, file) => expect(profileArchiveName(name)).toBe(file));

  it.each([
    ['Hello, World!', 'generation', 30, 'hello--world-'],
    ['', 'generation', 30, 'generation'],
    ['   ', 'capture', 30, 'capture'],
    ['a'.repeat(40), 'story', 30, 'a'.repeat(30)],
    ['?'.repeat(30) + 'abc', 'story', 30, 'story'], // only what is kept counts
  ])('slug of %j (fallback %s)', (text, fallback, max, slug) => expect(exportSlug(text, fallback, max)).toBe(slug));
});
