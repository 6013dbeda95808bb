import { describe, expect, it } from 'vitest';
import { editorKeyAction } from './editorKeys';

const press = (
  key: string,
  mods: { ctrl?: boolean; meta?: boolean; alt?: boolean } = {},
  target: EventTarget | null = document.body,
) => ({
  key,
  ctrlKey: !!mods.ctrl,
  metaKey: !!mods.meta,
  altKey: !!mods.alt,
  target,
});

describe('editor keys', () => {
  it.each([
    [' ', {}, false, 'togglePlay'],
    ['Escape', {}, false, 'clearSelection'],
    ['s', {}, true, 'split'],
    ['S', {}, true, 'split'],
    ['s', { ctrl: true }, true, null],
    ['s', { meta: true }, true, null],
    ['s', { alt: true }, true, null],
    ['Delete', { ctrl: true }, true, null],
    [' ', { alt: true }, false, null],
    ['d', { ctrl: true, alt: true }, true, null],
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

  it.each([
    ['a contenteditable editor', 'contenteditable', 'true'],
    ['a role=textbox element', 'role', 'textbox'],
  ])('typing in %s is left alone', (_name, attribute, value) => {
    const field = document.createElement('div');
    field.setAttribute(attribute, value);
    document.body.appendChild(field);
    for (const key of ['s', ' ', 'Backspace', 'Delete']) {
      expect(editorKeyAction(press(key, {}, field), true)).toBeNull();
    }
    field.remove();
  });

  it('keys typed inside an open dialog are left alone', () => {
    const dialog = document.createElement('div');
    dialog.setAttribute('role', 'dialog');
    const button = document.createElement('button');
    dialog.appendChild(button);
    document.body.appendChild(dialog);
    expect(editorKeyAction(press('Delete', {}, button), true)).toBeNull();
    expect(editorKeyAction(press('s', {}, button), true)).toBeNull();
    dialog.remove();
  });

  it('Space on a focused button or slider goes to that control', () => {
    const slider = document.createElement('span');
    slider.setAttribute('role', 'slider');
    expect(editorKeyAction(press(' ', {}, document.createElement('button')), false)).toBeNull();
    expect(editorKeyAction(press(' ', {}, slider), false)).toBeNull();
    expect(editorKeyAction(press(' ', {}, document.body), false)).toBe('togglePlay');
  });

  it.each(['menu', 'listbox'])('keys pressed in an open %s are left to it', (role) => {
    const menu = document.createElement('div');
    menu.setAttribute('role', role);
    const entry = document.createElement('div');
    menu.appendChild(entry);
    document.body.appendChild(menu);
    for (const key of ['Delete', 's', 'Escape']) expect(editorKeyAction(press(key, {}, entry), true)).toBeNull();
    menu.remove();
  });

  it('a button or the page still counts', () => {
    expect(editorKeyAction(press('s', {}, document.createElement('button')), true)).toBe('split');
    expect(editorKeyAction(press('s', {}, null), true)).toBe('split');
  });
});
