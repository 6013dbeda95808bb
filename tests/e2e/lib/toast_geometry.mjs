import { waitUntil } from './app.mjs';

// Page-side geometry shared by the whole-app checks of where a toast lies: put into the scripts they run in the page.
// `visible(el)` is the part of an element that its clipping ancestors and the window let show (null when none
// does); it reads `vw` and `vh`, which the script defines.
export const TOAST_GEOMETRY = `
const px = (n) => Math.round(n);
const at = (r) => px(r.left) + ',' + px(r.top) + '..' + px(r.right) + ',' + px(r.bottom);
const over = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const visible = (el) => {
  const r = el.getBoundingClientRect();
  const part = { left: Math.max(r.left, 0), top: Math.max(r.top, 0), right: Math.min(r.right, vw), bottom: Math.min(r.bottom, vh) };
  for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
    const s = getComputedStyle(a);
    const ar = a.getBoundingClientRect();
    if (s.overflowX !== 'visible') { part.left = Math.max(part.left, ar.left); part.right = Math.min(part.right, ar.right); }
    if (s.overflowY !== 'visible') { part.top = Math.max(part.top, ar.top); part.bottom = Math.min(part.bottom, ar.bottom); }
  }
  return part.right - part.left >= 2 && part.bottom - part.top >= 2 ? part : null;
};
`;

// Runs in the page. With `before` true, ahead of a toast: marks the enabled controls, the waveforms and the lists
// and editors the screen shows. Else, while the toast shows: whatever of its place is wrong, as readable lines. A
// toast lies over no marked control or waveform; the room it takes cuts no control off (out of sight where no
// scrolling brings it back), pushes none under what floats over the page, and squeezes no list or editor out of
// sight: each keeps what it showed, or at least LIST_KEEP px of it.
export const TOAST_CHECK = `
const [before] = arguments;
const vw = innerWidth, vh = innerHeight;
const LIST_KEEP = 48;
const problems = [];
const toaster = document.querySelector('[data-testid=toaster]');
const toast = toaster?.querySelector('li[data-state=open]');
const t = toast?.getBoundingClientRect();
${TOAST_GEOMETRY}
const label = (el) =>
  (el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || el.getAttribute('placeholder') || el.id || el.tagName)
    .trim().replace(/\\s+/g, ' ').slice(0, 40);
const where = (el) => {
  for (let a = el; a; a = a.parentElement) if (a.dataset?.testid) return a.dataset.testid;
  return el.tagName.toLowerCase();
};
const scrolls = (s) => ['auto', 'scroll'].includes(s.overflowY);
if (!before && !toast) return ['no toast shows'];
if (!before && (t.left < -0.5 || t.top < -0.5 || t.right > vw + 0.5 || t.bottom > vh + 0.5)) problems.push('the toast (' + at(t) + ') is not whole in the window');
for (const panel of before ? [] : document.querySelectorAll('[data-testid=audio-player], [data-testid=story-track-editor], [data-testid=readiness-panel], [data-testid=generate-box]')) {
  const part = visible(panel);
  if (part && over(part, t)) problems.push('the toast (' + at(t) + ') lies over ' + panel.dataset.testid + ' (' + at(part) + ')');
}
// The enabled controls the screen shows (rows that select what they show among them), where the control is what lies
// on top when the toast is left out; and the waveforms, which seek where they are clicked.
const controls = new Set(document.querySelectorAll('button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=switch], [role=checkbox], [role=slider], [role=tab], [role=combobox], tr[aria-selected], canvas, [data-seekable]'));
for (const el of document.querySelectorAll('body *')) if (el.shadowRoot) controls.add(el);
// A slider takes its clicks along its whole track, not only at its thumb.
for (const thumb of document.querySelectorAll('[role=slider]')) {
  const track = thumb.closest('[data-orientation][dir]');
  if (track) controls.add(track);
}
for (const el of controls) {
  if (toaster?.contains(el) || el.disabled || el.getAttribute('aria-disabled') === 'true' || el.closest('[aria-hidden=true], .sr-only')) continue;
  const part = visible(el);
  const name = label(el) + ' (' + where(el) + ')';
  if (!part) {
    if (before || !('fitShown' in el.dataset)) continue;
    delete el.dataset.fitShown;
    // Out of sight now: fine where a scrolling area holds it (it scrolls back), a fault where nothing can.
    let scroller = null;
    for (let a = el.parentElement; a && a !== document.body && !scroller; a = a.parentElement)
      if (scrolls(getComputedStyle(a)) && a.scrollHeight > a.clientHeight + 1) scroller = a;
    if (!scroller) problems.push(name + ': cut off once the toast shows');
    continue;
  }
  const x = (part.left + part.right) / 2, y = (part.top + part.bottom) / 2;
  const under = document.elementsFromPoint(x, y).find((e) => !toaster?.contains(e));
  const shown = !!under && (el.contains(under) || (el.shadowRoot && under === el));
  if (before) {
    if (shown) el.dataset.fitShown = '';
    continue;
  }
  const wasShown = 'fitShown' in el.dataset;
  delete el.dataset.fitShown;
  if (!shown) {
    if (wasShown && under) problems.push(name + ': covered by ' + where(under) + ' once the toast shows');
    continue;
  }
  if (over(part, t)) problems.push('the toast (' + at(t) + ') lies over ' + name + ' (' + at(part) + ')');
  else if (!el.contains(document.elementFromPoint(x, y))) problems.push(name + ': its centre is ' + where(document.elementFromPoint(x, y)));
}
if (!before) for (const el of document.querySelectorAll('[data-fit-shown]')) delete el.dataset.fitShown;
// Lists (areas that scroll up and down and hold something) and editors: how much of each shows.
const lists = [...document.querySelectorAll('[data-testid=page-area] *, [data-testid=story-track-editor] *')].filter((el) => {
  if (el.matches('textarea, [contenteditable=true], [contenteditable=""], [role=textbox]')) return true;
  return scrolls(getComputedStyle(el)) && [...el.children].some((c) => c.getBoundingClientRect().height > 0);
});
const isEditor = (el) => el.matches('textarea, [contenteditable=true], [contenteditable=""], [role=textbox]');
for (const el of lists) {
  if (toaster?.contains(el) || el.closest('[role=dialog], [role=alertdialog], [data-radix-popper-content-wrapper]')) continue;
  // An editor that is a row of a list goes with the list: it scrolls back into sight.
  if (isEditor(el) && lists.some((l) => l !== el && !isEditor(l) && l.contains(el))) continue;
  const part = visible(el);
  const height = part ? part.bottom - part.top : 0;
  if (before) {
    if (height > 0) el.dataset.fitHeight = String(height);
    continue;
  }
  if (!('fitHeight' in el.dataset)) continue;
  const was = Number(el.dataset.fitHeight);
  delete el.dataset.fitHeight;
  if (height < Math.min(was, LIST_KEEP) - 0.5)
    problems.push(where(el) + (isEditor(el) ? ' (an editor)' : ' (a list)') + ': squeezed from ' + px(was) + ' to ' + px(height) + ' px once the toast shows');
}
if (!before) for (const el of document.querySelectorAll('[data-fit-height]')) delete el.dataset.fitHeight;
return problems;
`;

/** Waits until the open toast has come to rest (its slide in done, its place taken) and checks it. */
export async function toastProblems(app) {
  const state = `const t = document.querySelector('[data-testid=toaster] li[data-state=open]');
    if (!t) return 'no toast shows';
    const moving = t.getAnimations().filter((a) => a.playState === 'running');
    return moving.length ? 'the toast still moves: ' + moving.map((a) => a.animationName || a.transitionProperty).join(', ') : '';`;
  let last;
  try {
    await waitUntil(async () => (last = await app.execute(state)) === '', { timeout: 10000, interval: 100, what: 'a toast at rest' });
  } catch {
    return [last];
  }
  await app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));');
  return app.execute(TOAST_CHECK, false);
}

