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
