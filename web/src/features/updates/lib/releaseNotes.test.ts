// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { isWebLink, lineCount, parseBlocks, parseInline, parseReleaseNotes } from './releaseNotes';

describe('release notes entries', () => {
  it.each([
    {
      name: 'headings with and without dates, title and link references dropped',
      text: '# Changelog\nintro\n\n## [Unreleased]\n- soon\n\n## [0.5.0] - 2026-12-01\n### Added\n- a\n\n[0.5.0]: https://x/y\n[Unreleased]: https://x/z\n  \n',
      want: [
        { version: 'Unreleased', date: null, body: '- soon' },
        { version: '0.5.0', date: '2026-12-01', body: '### Added\n- a' },
      ],
    },
    {
      name: 'a line with more after the bracket is no heading',
      text: '## [1.0.0] - 2026-01-01\nbody\n## [1.0.1] (yanked)\nmore',
      want: [{ version: '1.0.0', date: '2026-01-01', body: 'body\n## [1.0.1] (yanked)\nmore' }],
    },
    { name: 'blanks around the dash', text: '## [2.0.0]   -   2026-02-02  \nx', want: [{ version: '2.0.0', date: '2026-02-02', body: 'x' }] },
    { name: 'no heading, no entries', text: '# Changelog\nnothing released', want: [] },
    { name: 'empty body', text: '## [0.1.0] - 2025-01-01\n\n## [0.0.1]', want: [{ version: '0.1.0', date: '2025-01-01', body: '' }, { version: '0.0.1', date: null, body: '' }] },
  ])('$name', ({ text, want }) => {
    expect(parseReleaseNotes(text)).toEqual(want);
  });

  it('counts 13 lines as long and 12 as short', () => {
    expect(lineCount(Array(13).fill('- x').join('\n'))).toBe(13);
    expect(lineCount(Array(12).fill('- x').join('\n'))).toBe(12);
  });
});

describe('blocks', () => {
  it.each([
    {
      name: 'a table: header, separator skipped, rows',
      body: '| Engine | Speed |\n|---|---|\n| flite | **fast** |\n| espeak | ok |',
      want: [{ kind: 'table', header: ['Engine', 'Speed'], rows: [['flite', '**fast**'], ['espeak', 'ok']] }],
    },
    {
      name: 'headings, a list and paragraphs',
      body: '### Added\n#### Small\n- one\n- two\ntext\n\n- three',
      want: [
        { kind: 'heading', text: 'Added' },
        { kind: 'subheading', text: 'Small' },
        { kind: 'list', items: ['one', 'two'] },
        { kind: 'paragraph', text: 'text' },
        { kind: 'list', items: ['three'] },
      ],
    },
    {
      name: 'indented headings and items, numbered lists and fences are paragraphs',
      body: '  ### not a heading\n  - nested\n1. first\n```\ncode\n```',
      want: ['### not a heading', '- nested', '1. first', '```', 'code', '```'].map((text) => ({ kind: 'paragraph', text })),
    },
    { name: 'carriage returns count as white space', body: '- a\r\n\r\ntext\r', want: [{ kind: 'list', items: ['a'] }, { kind: 'paragraph', text: 'text' }] },
  ])('$name', ({ body, want }) => {
    expect(parseBlocks(body)).toEqual(want);
  });
});

describe('inline formatting', () => {
  it.each([
    { text: 'plain', want: [{ kind: 'text', text: 'plain' }] },
    {
      text: 'Use `--fast` with [docs](https://x.test/a) now',
      want: [
        { kind: 'text', text: 'Use ' },
        { kind: 'code', text: '--fast' },
        { kind: 'text', text: ' with ' },
        { kind: 'link', text: 'docs', href: 'https://x.test/a' },
        { kind: 'text', text: ' now' },
      ],
    },
    { text: '**a** and **b**', want: [{ kind: 'bold', text: 'a' }, { kind: 'text', text: ' and ' }, { kind: 'bold', text: 'b' }] },
    { text: '**`x`**', want: [{ kind: 'bold', text: '`x`' }] },
    { text: '`**x**`', want: [{ kind: 'code', text: '**x**' }] },
    { text: '[a] (b) and **open', want: [{ kind: 'text', text: '[a] (b) and **open' }] },
    { text: '', want: [{ kind: 'text', text: '' }] },
  ])('$text', ({ text, want }) => {
    expect(parseInline(text)).toEqual(want);
  });

  it.each([
    ['https://x.test', true],
    ['http://x.test/a?b', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['/settings', false],
    ['mailto:a@b.c', false],
  ])('link %s opens: %s', (href, want) => {
    expect(isWebLink(href)).toBe(want);
  });
});
