/**
 * The part of an export file name made from a user's text: every character other than ASCII letters
 * and digits becomes "-", then lower-cased. A text without a single letter or digit would give a
 * name of dashes or nothing at all (".wav" is a hidden file), so it gives the fallback word instead.
 */
export function exportSlug(text: string, fallback: string, maxLength = Infinity): string {
  const slug = text.slice(0, maxLength).replace(/[^A-Za-z0-9]/g, '-').toLowerCase();
  return /[a-z0-9]/.test(slug) ? slug : fallback;
}
