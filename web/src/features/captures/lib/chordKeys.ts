// Chord key names: what the settings store, what the shell's hotkey accepts, how keys are shown.

/** Codes whose chord key name differs from the code. */
const RENAMED: Record<string, string> = {
  AltLeft: 'Alt',
  AltRight: 'AltGr',
  BracketLeft: 'LeftBracket',
  BracketRight: 'RightBracket',
  Semicolon: 'SemiColon',
  Backslash: 'BackSlash',
  Backquote: 'BackQuote',
  Period: 'Dot',
  Enter: 'Return',
  ArrowUp: 'UpArrow',
  ArrowDown: 'DownArrow',
  ArrowLeft: 'LeftArrow',
  ArrowRight: 'RightArrow',
};

const letters = Array.from({ length: 26 }, (_, i) => `Key${String.fromCharCode(65 + i)}`);
const digits = Array.from({ length: 10 }, (_, i) => `Digit${i}`);
const functionKeys = Array.from({ length: 12 }, (_, i) => `F${i + 1}`);

/** Codes that keep their code as the chord key name. */
const KEPT = new Set([
  'MetaLeft', 'MetaRight', 'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight',
  ...letters, ...digits, ...functionKeys,
  'Space', 'Tab', 'Backspace', 'Delete', 'Escape', 'Insert', 'Home', 'End', 'PageUp', 'PageDown', 'CapsLock',
  'Function', 'Minus', 'Equal', 'Quote', 'Comma', 'Slash',
]);

/**
 * Every name the shell's hotkey parser accepts (aliases included). The picker offers only these, so a chord
 * that can be saved can also be armed: "Function" has a chord name but the shell cannot watch it.
 */
export const SHELL_KEY_NAMES: ReadonlySet<string> = new Set([
  ...letters, ...digits, ...Array.from({ length: 10 }, (_, i) => `Num${i}`), ...functionKeys,
  'Alt', 'AltLeft', 'AltGr', 'AltRight', 'MetaLeft', 'MetaRight', 'ControlLeft', 'ControlRight', 'ShiftLeft',
  'ShiftRight', 'CapsLock', 'Space', 'Tab', 'Return', 'Enter', 'Backspace', 'Delete', 'Escape', 'Insert', 'Home',
  'End', 'PageUp', 'PageDown', 'UpArrow', 'ArrowUp', 'DownArrow', 'ArrowDown', 'LeftArrow', 'ArrowLeft',
  'RightArrow', 'ArrowRight', 'Minus', 'Equal', 'Quote', 'Comma', 'Slash', 'Dot', 'Period', 'SemiColon',
  'Semicolon', 'BackSlash', 'Backslash', 'BackQuote', 'Backquote', 'LeftBracket', 'BracketLeft', 'RightBracket',
  'BracketRight',
]);

/** The chord key name of a key event's physical code, or undefined when the key cannot be part of a chord. */
export function keyCodeToChordKey(event: { code?: string }): string | undefined {
  const code = event.code ?? '';
  const name = RENAMED[code] ?? (KEPT.has(code) ? code : undefined);
  return name !== undefined && SHELL_KEY_NAMES.has(name) ? name : undefined;
}

function isMacPlatform(): boolean {
  return typeof navigator !== 'undefined' && /mac/i.test(navigator.platform ?? '');
}

export function defaultChord(kind: 'push' | 'toggle', mac: boolean = isMacPlatform()): string[] {
  const push = mac ? ['MetaRight', 'AltGr'] : ['ControlRight', 'ShiftRight'];
  return kind === 'push' ? push : [...push, 'Space'];
}

const RANK: Record<string, number> = {
  ControlLeft: 0, ControlRight: 0, Alt: 1, AltGr: 1, ShiftLeft: 2, ShiftRight: 2, MetaLeft: 3, MetaRight: 3,
  Function: 4, CapsLock: 5,
};

export function sortChordKeys(names: readonly string[]): string[] {
  return [...names].sort((a, b) => (RANK[a] ?? 99) - (RANK[b] ?? 99) || a.localeCompare(b));
}

const SYMBOLS: Record<string, string> = {
  CapsLock: '⇪', Function: 'fn', Space: 'Space', Tab: '⇥', Return: '↵', Backspace: '⌫', Delete: '⌦', Escape: 'Esc',
  UpArrow: '↑', DownArrow: '↓', LeftArrow: '←', RightArrow: '→',
};

export function chordKeyLabel(name: string, mac: boolean = isMacPlatform()): string {
  switch (name) {
    case 'MetaLeft':
    case 'MetaRight':
      return mac ? '⌘' : 'Win';
    case 'Alt':
      return mac ? '⌥' : 'Alt';
    case 'AltGr':
      return mac ? '⌥' : 'AltGr';
    case 'ControlLeft':
    case 'ControlRight':
      return mac ? '⌃' : 'Ctrl';
    case 'ShiftLeft':
    case 'ShiftRight':
      return mac ? '⇧' : 'Shift';
  }
  if (SYMBOLS[name]) return SYMBOLS[name];
  if (/^Key[A-Z]$/.test(name)) return name.slice(3);
  if (/^Num[0-9]$/.test(name)) return name.slice(3);
  return name;
}

export function chordKeySide(name: string): 'L' | 'R' | undefined {
  if (name === 'Alt') return 'L';
  if (name === 'AltGr') return 'R';
  if (/^(Meta|Control|Shift)Left$/.test(name)) return 'L';
  if (/^(Meta|Control|Shift)Right$/.test(name)) return 'R';
  return undefined;
}

/**
 * The picker's rule: the candidate is the largest set of keys held together since no key was held, sorted;
 * releasing keys never shrinks it.
 */
export interface ChordCapture {
  held: string[];
  candidate: string[];
}

export function pressChordKey(state: ChordCapture, name: string): ChordCapture {
  if (state.held.includes(name)) return state;
  const wasEmpty = state.held.length === 0;
  const held = sortChordKeys([...state.held, name]);
  const candidate = wasEmpty || held.length >= state.candidate.length ? held : state.candidate;
  return { held, candidate };
}

export function releaseChordKey(state: ChordCapture, name: string): ChordCapture {
  return { held: state.held.filter((k) => k !== name), candidate: state.candidate };
}
