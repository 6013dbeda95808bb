// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Generation } from '@/lib/api/types';
import { countWord, defaultSourceVersion, engineLabel, exportSlug, mergePage, rowState } from './historyLogic';

const g = (id: string) => ({ id }) as Generation;

describe('history paging', () => {
  it.each([
    ['page 0 replaces', ['a', 'b'], 0, ['c'], ['c']],
    ['a later page appends', ['a', 'b'], 1, ['c', 'd'], ['a', 'b', 'c', 'd']],
    ['an overlap after a new generation is shown once', ['n', 'a'], 1, ['a', 'b'], ['n', 'a', 'b']],
    ['an empty later page adds nothing', ['a'], 2, [], ['a']],
  ])('%s', (_name, rows, page, items, expected) => {
    expect(mergePage(rows.map(g), page, items.map(g)).map((r) => r.id)).toEqual(expected);
  });
});

describe('row words', () => {
  it.each([
    ['qwen', '1.7B', 'Qwen 1.7B'],
    ['qwen', '', 'Qwen'],
    [undefined, undefined, 'Qwen'],
    ['luxtts', undefined, 'LuxTTS'],
    ['chatterbox_turbo', undefined, 'Chatterbox Turbo'],
    ['tada', '1B', 'tada'],
    ['qwen_custom_voice', '1.7B', 'qwen_custom_voice'],
  ])('%s %s → %s', (engine, size, label) => expect(engineLabel(engine, size)).toBe(label));

  it.each([
    ['loading_model', 'running'],
    ['generating', 'running'],
    ['failed', 'failed'],
    ['completed', 'ready'],
    ['imported', 'ready'],
  ])('%s is %s', (status, state) => expect(rowState(status)).toBe(state));

  it.each([
    ['Hello, World!', 'hello--world-'],
    ['!!!', '---'],
    ['', 'generation'],
    ['A very long text that goes on past thirty characters', 'a-very-long-text-that-goes-on-'],
    ['日本語', '---'],
  ])('slug of %j is %j', (text, slug) => expect(exportSlug(text)).toBe(slug));

  it('counts in the singular only for one', () => {
    expect([0, 1, 3].map(countWord)).toEqual(['generations', 'generation', 'generations']);
  });

  it('starts applying effects from the first clean take', () => {
    const fx = [{ type: 'reverb', enabled: true, params: {} }];
    expect(defaultSourceVersion([{ id: 'v1', label: 'fx', is_default: true, effects_chain: fx }, { id: 'v2', label: 'clean', is_default: false }])).toBe('v2');
    expect(defaultSourceVersion([{ id: 'v1', label: 'fx', is_default: true, effects_chain: fx }])).toBeUndefined();
    expect(defaultSourceVersion([])).toBeUndefined();
  });
});
