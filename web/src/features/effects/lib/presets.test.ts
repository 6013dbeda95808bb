// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { EffectPreset, Generation } from '@/lib/api/types';
import { clip, enabledTypes, pickableGenerations, splitPresets } from './presets';

const gen = (id: string, text: string, profile_name: string, status: Generation['status'] = 'completed') =>
  ({ id, text, profile_name, status }) as Generation;

describe('preset list rules', () => {
  it('splits built-ins from custom presets, each in the server order', () => {
    const p = (id: string, is_builtin: boolean) => ({ id, is_builtin }) as EffectPreset;
    const { builtin, custom } = splitPresets([p('c1', false), p('b1', true), p('c2', false), p('b2', true)]);
    expect(builtin.map((x) => x.id)).toEqual(['b1', 'b2']);
    expect(custom.map((x) => x.id)).toEqual(['c1', 'c2']);
    expect(splitPresets(undefined)).toEqual({ builtin: [], custom: [] });
  });

  it('names only the steps that are switched on', () => {
    const step = (type: string, enabled: boolean) => ({ type, enabled, params: {} });
    expect(enabledTypes([step('gain', true), step('reverb', false), step('delay', true)])).toBe('gain → delay');
    expect(enabledTypes([])).toBe('');
  });

  it.each([
    ['short', 30, 'short'],
    ['a'.repeat(30), 30, 'a'.repeat(30)],
    ['a'.repeat(31), 30, `${'a'.repeat(30)}...`],
  ])('clips %s to %i', (text, max, want) => expect(clip(text, max)).toBe(want));

  it('offers finished generations whose text or voice holds the search, ignoring case', () => {
    const items = [gen('1', 'Hello world', 'Narrator'), gen('2', 'Good morning', 'Alice'), gen('3', 'Hello again', 'Bob', 'generating')];
    const ids = (search: string) => pickableGenerations(items, search).map((g) => g.id);
    expect(ids('')).toEqual(['1', '2']);
    expect(ids('HELLO')).toEqual(['1']);
    expect(ids('alice')).toEqual(['2']);
    expect(ids('zzz')).toEqual([]);
  });
});
