import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { ParalinguisticInput } from './components/ParalinguisticInput';
import { matchingTags, readTaggedText, renderTaggedText } from './tags';

const asEditor = (html: string) => {
  const el = document.createElement('div');
  el.innerHTML = html;
  return el;
};

describe('tag rendering and read-back', () => {
  it.each([
    ['Well, [laugh] ok', 1, ['laugh']],
    ['[LAUGH] loud', 1, ['laugh']],
    ['[ laugh] has a blank', 0, []],
    ['[clear throat] then [sigh][gasp]', 3, ['clear throat', 'sigh', 'gasp']],
    ['[yawn] is no tag', 0, []],
    ['line one\nline [cough] two', 1, ['cough']],
    ['', 0, []],
  ])('%j: %i badges, read back unchanged', (text, badges, labels) => {
    const el = asEditor(renderTaggedText(text));
    const found = [...el.querySelectorAll('[data-ptag]')];
    expect(found).toHaveLength(badges);
    expect(found.map((b) => b.textContent?.split('\u00A0')[1])).toEqual(labels);
    found.forEach((b) => expect(b.getAttribute('contenteditable')).toBe('false'));
    expect(readTaggedText(el)).toBe(text);
    expect(readTaggedText(el)).not.toContain('\u200B');
  });

  it('keeps the case of a tag as written', () => {
    const el = asEditor(renderTaggedText('[LAUGH]'));
    expect(el.querySelector('[data-ptag]')?.getAttribute('data-ptag')).toBe('[LAUGH]');
    expect(el.querySelector('.ptag-badge')?.textContent).toBe('\u{1F602}\u00A0laugh');
  });

  it.each([
    ['<b>bold</b> & co', '&lt;b&gt;bold&lt;/b&gt; &amp; co'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
  ])('shows %j as text, never markup', (text, html) => {
    expect(renderTaggedText(text)).toBe(html);
    const el = asEditor(renderTaggedText(text));
    expect(el.children).toHaveLength(0);
    expect(readTaggedText(el)).toBe(text);
  });

  it.each([
    ['a<br>b', 'a\nb'],
    ['a<div>b</div><div>c</div>', 'a\nb\nc'],
    ['<div>a</div><div><br></div><div>b</div>', 'a\n\nb'],
    ['a<span>b</span>', 'ab'],
  ])('line breaks the web view makes read back as line feeds: %s', (html, text) => {
    expect(readTaggedText(asEditor(html))).toBe(text);
  });

  it.each([
    ['si', ['sigh']],
    ['', ['laugh', 'chuckle', 'gasp', 'cough', 'sigh', 'groan', 'sniff', 'shush', 'clear throat']],
    ['OU', ['cough']],
    ['zzz', []],
  ])('"/%s" offers %j', (query, labels) => {
    expect(matchingTags(query).map((t) => t.label)).toEqual(labels);
  });
});

function Harness({ initial = '' }: { initial?: string }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <ParalinguisticInput value={value} onChange={setValue} placeholder="Type / for effects" />
      <output data-testid="value">{value}</output>
      <button onClick={() => setValue('reset [sigh]')}>outside</button>
    </>
  );
}

describe('tag editor', () => {
  it('shows a value from outside as badges, and a paste of plain text inserts badges at once', () => {
    render(<Harness />);
    const editor = screen.getByRole('textbox');
    act(() => screen.getByText('outside').click());
    expect(editor.querySelectorAll('[data-ptag="[sigh]"]')).toHaveLength(1);

    editor.innerHTML = '';
    editor.focus();
    const range = document.createRange();
    range.selectNodeContents(editor);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    fireEvent.paste(editor, { clipboardData: { getData: (type: string) => (type === 'text/plain' ? 'oh [gasp] <i>' : '') } });
    expect(editor.querySelectorAll('[data-ptag="[gasp]"]')).toHaveLength(1);
    expect(screen.getByTestId('value').textContent).toBe('oh [gasp] <i>');
  });

  it('reads the placeholder only while empty and is no textbox when disabled', () => {
    const { rerender } = render(<ParalinguisticInput value="" onChange={() => {}} placeholder="Say" />);
    expect(screen.getByText('Say')).toBeInTheDocument();
    rerender(<ParalinguisticInput value="x" onChange={() => {}} placeholder="Say" disabled />);
    expect(screen.queryByText('Say')).toBeNull();
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(screen.getByTestId('tag-editor')).toHaveAttribute('tabindex', '-1');
  });
});
