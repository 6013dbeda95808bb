import { describe, expect, it } from 'vitest';
import { isEditableTarget, spaceBelongsToTarget } from './shortcutTarget';

function make(html: string): Element {
  document.body.innerHTML = html;
  return document.querySelector('#t')!;
}

describe('shortcut targets', () => {
  it.each([
    ['<input id="t">', true, true],
    ['<textarea id="t"></textarea>', true, true],
    ['<div contenteditable="true"><span id="t">word</span></div>', true, true],
    ['<div role="textbox" id="t"></div>', true, true],
    ['<div role="combobox" id="t"></div>', true, true],
    ['<span role="slider" id="t"></span>', true, true],
    ['<div role="dialog"><p id="t">in a dialog</p></div>', true, true],
    ['<button id="t">Play</button>', false, true],
    ['<button><svg id="t"></svg></button>', false, true],
    ['<div role="switch" id="t"></div>', false, true],
    ['<div id="t">page</div>', false, false],
    ['<span contenteditable="false" id="t">badge</span>', false, false],
  ])('%s: editable %s, Space to the control %s', (html, editable, space) => {
    const t = make(html);
    expect(isEditableTarget(t)).toBe(editable);
    expect(spaceBelongsToTarget(t)).toBe(space);
  });

  it('treats the document itself as no target', () => {
    expect(isEditableTarget(document)).toBe(false);
    expect(spaceBelongsToTarget(document.body)).toBe(false);
  });
});
