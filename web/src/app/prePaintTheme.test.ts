import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';

// The inline script of the page itself, run as the browser would before the first paint.
const html = readFileSync(resolve(process.cwd(), 'index.html'), 'utf8');
const script = /<script>([\s\S]*?)<\/script>/.exec(html)![1];

function runWith(stored: string | null, systemDark: boolean | 'throws') {
  localStorage.clear();
  if (stored !== null) localStorage.setItem('quillmar-ui', stored);
  document.documentElement.className = '';
  const original = window.matchMedia;
  window.matchMedia = ((q: string) => {
    if (systemDark === 'throws') throw new Error('no media queries');
    return { matches: systemDark && q === '(prefers-color-scheme: dark)' } as MediaQueryList;
  }) as typeof window.matchMedia;
  try {
    new Function(script)();
  } finally {
    window.matchMedia = original;
  }
  return document.documentElement.classList.contains('dark');
}

const envelope = (state: unknown) => JSON.stringify({ state, version: 0 });

describe('pre-paint theme script', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [envelope({ theme: 'dark' }), false, true],
    [envelope({ theme: 'light' }), true, false],
    [null, true, true],
    [null, false, false],
    [envelope({ theme: 'system' }), true, true],
    [envelope({ theme: '' }), true, true],
    [envelope({}), true, true],
    ['{not json', true, false],
    [JSON.stringify({ version: 0 }), true, true],
    [envelope({ theme: 'dark' }), 'throws', true],
    [null, 'throws', false],
  ] as const)('stored %s, system dark %s → dark %s', (stored, systemDark, dark) => {
    expect(runWith(stored, systemDark)).toBe(dark);
  });
});
