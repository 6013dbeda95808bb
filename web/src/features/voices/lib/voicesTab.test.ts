// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { VoiceProfile } from '@/lib/api/types';
import { AVATAR_LIMIT, avatarProblem, enabledEffects, filterVoices, multiSelectLabel, voiceToSelect } from './voicesTab';

const p = (id: string, name: string, description: string | null, language: string) =>
  ({ id, name, description, language }) as VoiceProfile;
const list = [p('1', 'Anna', 'Warm narrator', 'de'), p('2', 'Bob', null, 'en'), p('3', 'Chen', 'Calm', 'zh')];

describe('voices table', () => {
  it.each([
    ['', ['1', '2', '3']],
    ['   ', ['1', '2', '3']],
    ['ANNA', ['1']],
    ['calm', ['3']],
    ['en', ['2', '3']],
    ['de', ['1']],
    ['zz', []],
  ])('search %j keeps %j', (search, ids) => expect(filterVoices(list, search).map((v) => v.id)).toEqual(ids));

  it.each([
    [undefined, 'x', 'x'],
    [list, null, '1'],
    [list, '2', '2'],
    [list, 'gone', '1'],
    [[], 'gone', null],
  ] as const)('selection with %j and %j is %j', (profiles, selected, expected) =>
    expect(voiceToSelect(profiles as VoiceProfile[] | undefined, selected)).toBe(expected),
  );

  it.each([
    [{ type: 'image/png', size: AVATAR_LIMIT }, null],
    [{ type: 'image/png', size: AVATAR_LIMIT + 1 }, 'size'],
    [{ type: 'text/plain', size: 10 }, 'type'],
  ])('avatar %j: %s', (file, problem) => expect(avatarProblem(file)).toBe(problem));

  it('counts only enabled effects and labels the channel picker', () => {
    expect(enabledEffects([{ type: 'a', enabled: true, params: {} }, { type: 'b', enabled: false, params: {} }]).map((s) => s.type)).toEqual(['a']);
    expect(enabledEffects(null)).toEqual([]);
    const options = [{ value: 'c1', label: 'Desk' }, { value: 'c2', label: 'Stream' }];
    expect(multiSelectLabel(options, [], 'Select…')).toBe('Select…');
    expect(multiSelectLabel(options, ['c2'], 'Select…')).toBe('Stream');
    expect(multiSelectLabel(options, ['gone'], 'Select…')).toBe('Select…');
    expect(multiSelectLabel(options, ['c1', 'c2'], 'Select…')).toBe('2 selected');
  });
});
