import { describe, expect, it } from 'vitest';
import { editorKeyAction } from './editorKeys';

const press = (key: string, mods: { ctrl?: boolean; meta?: boolean } = {}, target: EventTarget | null = document.body) => ({
  key,
  ctrlKey: !!mods.ctrl,
  metaKey: !!mods.meta,
  target,
});

describe('editor keys', () => {
  it.each([
    [' ', {}, false, 'togglePlay'],
    ['Escape', {}, false, 'clearSelection'],
    ['s', {}, true, 'split'],
    ['S', {}, true, 'split'],
    ['s', { ctrl: true }, true, 'split'],
    ['s', {}, false, null],
    ['d', { ctrl: true }, true, 'duplicate'],
    ['D', { meta: true }, true, 'duplicate'],
    ['d', {}, true, null],
    ['d', { ctrl: true }, false, null],
    ['Delete', {}, true, 'delete'],
    ['Backspace', {}, true, 'delete'],
    ['Backspace', {}, false, null],
    ['x', {}, true, null],
  ])('%j with %j (selection %s) -> %s', (key, mods, selected, expected) => {
    expect(editorKeyAction(press(key, mods), selected)).toBe(expected);
  });

  it.each([
    ['an input', () => document.createElement('input')],
    ['a text area', () => document.createElement('textarea')],
  ])('typing in %s is left alone', (_name, make) => {
    const field = make();
    for (const key of ['s', ' ', 'Backspace', 'Escape']) {
      expect(editorKeyAction(press(key, {}, field), true)).toBeNull();
    }
  });

  it('a button or the page still counts', () => {
    expect(editorKeyAction(press('s', {}, document.createElement('button')), true)).toBe('split');
    expect(editorKeyAction(press('s', {}, null), true)).toBe('split');
  });
});
