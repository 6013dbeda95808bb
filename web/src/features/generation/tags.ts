export interface ParalinguisticTag {
  tag: string;
  label: string;
  emoji: string;
}

export const PARALINGUISTIC_TAGS: ParalinguisticTag[] = [
  { tag: '[laugh]', label: 'laugh', emoji: '\u{1F602}' },
  { tag: '[chuckle]', label: 'chuckle', emoji: '\u{1F60F}' },
  { tag: '[gasp]', label: 'gasp', emoji: '\u{1F62E}' },
  { tag: '[cough]', label: 'cough', emoji: '\u{1F637}' },
  { tag: '[sigh]', label: 'sigh', emoji: '\u{1F614}' },
  { tag: '[groan]', label: 'groan', emoji: '\u{1F629}' },
  { tag: '[sniff]', label: 'sniff', emoji: '\u{1F443}' },
  { tag: '[shush]', label: 'shush', emoji: '\u{1F92B}' },
  { tag: '[clear throat]', label: 'clear throat', emoji: '\u{1F64A}' },
];

const ZWSP = '\u200B';
const NBSP = '\u00A0';

const TAG_PATTERN = new RegExp(`\\[(?:${PARALINGUISTIC_TAGS.map((t) => t.label).join('|')})\\]`, 'gi');

const escapeHtml = (text: string) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escapeAttribute = (text: string) => escapeHtml(text).replace(/"/g, '&quot;');

/** The badge for one tag as written; its case is kept in the attribute, the label comes from the table. */
export function badgeMarkup(tagText: string): string {
  const entry = PARALINGUISTIC_TAGS.find((t) => t.tag.toLowerCase() === tagText.toLowerCase());
  const label = entry ? entry.label : tagText.replace(/^\[|\]$/g, '');
  const content = entry ? `${entry.emoji}${NBSP}${label}` : label;
  return `${ZWSP}<span data-ptag="${escapeAttribute(tagText)}" contenteditable="false" class="ptag-badge">${escapeHtml(
    content,
  )}</span>${ZWSP}`;
}

/** Editor content for a plain text: escaped, with every tag as a badge. */
export function renderTaggedText(text: string): string {
  return escapeHtml(text).replace(TAG_PATTERN, (match) => badgeMarkup(match));
}

/** The plain text an editor's content stands for: badges become their tags again, breaks become line feeds. */
export function readTaggedText(root: Node): string {
  let out = '';
  root.childNodes.forEach((node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      out += (node.textContent ?? '').split(ZWSP).join('');
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      const el = node as Element;
      const tag = el.getAttribute('data-ptag');
      if (tag !== null) out += tag;
      else if (el.tagName === 'BR') out += '\n';
      else {
        // A line the web view wrapped in a block of its own starts on a new line.
        if ((el.tagName === 'DIV' || el.tagName === 'P') && out && !out.endsWith('\n')) out += '\n';
        out += readTaggedText(el);
      }
    }
  });
  return out;
}

/** The tags a "/" query offers, in table order. */
export function matchingTags(query: string): ParalinguisticTag[] {
  const q = query.toLowerCase();
  return PARALINGUISTIC_TAGS.filter((t) => t.label.toLowerCase().includes(q));
}
