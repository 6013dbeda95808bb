/** The release notes' small Markdown dialect: version headings, tables, two heading levels, bullets, paragraphs. */

export interface ReleaseNotesEntry {
  version: string;
  date: string | null;
  body: string;
}

const LINK_REFERENCE = /^\[[A-Za-z0-9_.]+\]:.*$/;
const HEADING = /^## \[([^\]]+)\](?:[ \t]*-[ \t]*(.*))?\s*$/;

export function parseReleaseNotes(text: string): ReleaseNotesEntry[] {
  const lines = text
    .split('\n')
    .filter((line) => !LINK_REFERENCE.test(line))
    .join('\n')
    .trimEnd()
    .split('\n');
  const entries: ReleaseNotesEntry[] = [];
  let current: { version: string; date: string | null; lines: string[] } | null = null;
  const close = () => {
    if (current) entries.push({ version: current.version, date: current.date, body: current.lines.join('\n').trim() });
  };
  for (const line of lines) {
    const heading = HEADING.exec(line);
    if (heading) {
      close();
      const date = heading[2]?.trim();
      current = { version: heading[1], date: date ? date : null, lines: [] };
    } else if (current) {
      current.lines.push(line);
    }
  }
  close();
  return entries;
}

export type Block =
  | { kind: 'table'; header: string[]; rows: string[][] }
  | { kind: 'heading' | 'subheading' | 'paragraph'; text: string }
  | { kind: 'list'; items: string[] };

const cellsOf = (line: string) =>
  line
    .trim()
    .split('|')
    .slice(1, -1)
    .map((cell) => cell.trim());

export function parseBlocks(body: string): Block[] {
  const lines = body.split('\n');
  const blocks: Block[] = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const trimmed = line.trim();
    if (!trimmed) continue;
    if (trimmed.startsWith('|')) {
      const table: string[] = [];
      while (i < lines.length && lines[i].trim().startsWith('|')) table.push(lines[i++]);
      i--;
      blocks.push({ kind: 'table', header: cellsOf(table[0]), rows: table.slice(2).map(cellsOf) });
    } else if (line.startsWith('#### ')) {
      blocks.push({ kind: 'subheading', text: line.slice(5).trim() });
    } else if (line.startsWith('### ')) {
      blocks.push({ kind: 'heading', text: line.slice(4).trim() });
    } else if (line.startsWith('- ')) {
      const items: string[] = [];
      while (i < lines.length && lines[i].startsWith('- ')) items.push(lines[i++].slice(2).trim());
      i--;
      blocks.push({ kind: 'list', items });
    } else {
      blocks.push({ kind: 'paragraph', text: trimmed });
    }
  }
  return blocks;
}

export type Inline =
  | { kind: 'text' | 'bold' | 'code'; text: string }
  | { kind: 'link'; text: string; href: string };

const INLINE = /\*\*(.+?)\*\*|`([^`]+)`|\[([^\]]+)\]\(([^)]*)\)/g;

export function parseInline(text: string): Inline[] {
  const parts: Inline[] = [];
  let at = 0;
  for (const m of text.matchAll(INLINE)) {
    const start = m.index ?? 0;
    if (start > at) parts.push({ kind: 'text', text: text.slice(at, start) });
    if (m[1] !== undefined) parts.push({ kind: 'bold', text: m[1] });
    else if (m[2] !== undefined) parts.push({ kind: 'code', text: m[2] });
    else parts.push({ kind: 'link', text: m[3], href: m[4] });
    at = start + m[0].length;
  }
  if (at < text.length || parts.length === 0) parts.push({ kind: 'text', text: text.slice(at) });
  return parts;
}

/** Release notes may link only to web pages: any other scheme (javascript:, file:, app paths) stays plain text. */
export function isWebLink(href: string): boolean {
  try {
    const url = new URL(href);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

export function lineCount(body: string): number {
  return body.split('\n').length;
}
