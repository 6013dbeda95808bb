// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  SHELL_KEY_NAMES,
  chordKeyLabel,
  chordKeySide,
  defaultChord,
  keyCodeToChordKey,
  pressChordKey,
  releaseChordKey,
  sortChordKeys,
  type ChordCapture,
} from './chordKeys';

describe('chord key names', () => {
  it.each([
    ['AltLeft', 'Alt'],
    ['AltRight', 'AltGr'],
    ['Period', 'Dot'],
    ['Enter', 'Return'],
    ['ArrowLeft', 'LeftArrow'],
    ['Semicolon', 'SemiColon'],
    ['ControlRight', 'ControlRight'],
    ['KeyK', 'KeyK'],
    ['Digit5', 'Digit5'],
    ['F12', 'F12'],
    ['Space', 'Space'],
  ])('%s is the chord key %s', (code, name) => {
    expect(keyCodeToChordKey({ code })).toBe(name);
  });

  // "Function" has a chord name but the shell cannot watch it; the others have no name at all.
  it.each(['Fn', 'Function', 'Numpad5', 'F13', 'PrintScreen', 'ContextMenu', 'IntlBackslash', '', undefined])(
    '%s is refused',
    (code) => {
      expect(keyCodeToChordKey({ code })).toBeUndefined();
    },
  );

  it('offers only names the shell accepts', () => {
    const codes = ['AltLeft', 'AltRight', 'BracketLeft', 'BracketRight', 'Semicolon', 'Backslash', 'Backquote',
      'Period', 'Enter', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'MetaLeft', 'MetaRight', 'ControlLeft',
      'ControlRight', 'ShiftLeft', 'ShiftRight', 'KeyA', 'KeyZ', 'Digit0', 'Digit9', 'F1', 'F12', 'Space', 'Tab',
      'Backspace', 'Delete', 'Escape', 'Insert', 'Home', 'End', 'PageUp', 'PageDown', 'CapsLock', 'Minus', 'Equal',
      'Quote', 'Comma', 'Slash'];
    for (const code of codes) {
      const name = keyCodeToChordKey({ code });
      expect(name, code).toBeDefined();
      expect(SHELL_KEY_NAMES.has(name!), code).toBe(true);
    }
  });

  it('sorts modifiers first by rank, the rest by name', () => {
    expect(sortChordKeys(['Space', 'ShiftRight', 'KeyB', 'ControlRight', 'MetaLeft', 'AltGr', 'KeyA'])).toEqual([
      'ControlRight', 'AltGr', 'ShiftRight', 'MetaLeft', 'KeyA', 'KeyB', 'Space',
    ]);
  });

  it('gives the default chords, labels and sides', () => {
    expect(defaultChord('push', false)).toEqual(['ControlRight', 'ShiftRight']);
    expect(defaultChord('toggle', false)).toEqual(['ControlRight', 'ShiftRight', 'Space']);
    expect(defaultChord('push', true)).toEqual(['MetaRight', 'AltGr']);
    expect(['MetaLeft', 'Alt', 'AltGr', 'ControlRight', 'KeyK', 'Num7', 'Digit5', 'Return', 'F7'].map((k) => chordKeyLabel(k, false)))
      .toEqual(['Win', 'Alt', 'AltGr', 'Ctrl', 'K', '7', 'Digit5', '↵', 'F7']);
    expect(chordKeyLabel('MetaRight', true)).toBe('⌘');
    expect(['Alt', 'AltGr', 'ShiftLeft', 'MetaRight', 'Space'].map(chordKeySide)).toEqual(['L', 'R', 'L', 'R', undefined]);
  });
});

describe('the largest set of keys held together', () => {
  const run = (steps: string[]): ChordCapture =>
    steps.reduce<ChordCapture>(
      (s, step) => (step.startsWith('-') ? releaseChordKey(s, step.slice(1)) : pressChordKey(s, step)),
      { held: [], candidate: [] },
    );

  it.each([
    [['ControlRight', 'ShiftRight', 'Space', '-ShiftRight', '-Space', '-ControlRight'], ['ControlRight', 'ShiftRight', 'Space']],
    [['KeyA', 'KeyB', '-KeyB', 'KeyC'], ['KeyA', 'KeyC']],
    [['KeyA', 'KeyB', 'KeyC', '-KeyA', '-KeyB', '-KeyC'], ['KeyA', 'KeyB', 'KeyC']],
    [['KeyA', 'KeyB', 'KeyC', '-KeyA', '-KeyB', '-KeyC', 'KeyD'], ['KeyD']],
    [['KeyA', 'KeyB', 'KeyC', '-KeyC', '-KeyB', 'KeyD'], ['KeyA', 'KeyB', 'KeyC']],
    [['KeyA', 'KeyA', 'KeyA'], ['KeyA']],
  ])('%j gives %j', (steps, chord) => {
    expect(run(steps).candidate).toEqual(chord);
  });
});
