import { useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { clearSpot, fitAbove, isClear, type Box } from './toastPlacement';
import { TOAST_ROOM_VAR } from './toastRoom';

// What a toast must never lie over: whatever can be clicked or typed into (among it what shows the pointer: rows that
// select what they show, the tracks of sliders), and waveforms, which seek where they are clicked.
const CONTROLS =
  'button, a[href], input:not([type=hidden]), select, textarea, [contenteditable=""], [contenteditable=true], canvas, [data-seekable], ' +
  '[role=button], [role=switch], [role=checkbox], [role=radio], [role=slider], [role=tab], [role=combobox], [role=menuitem], [role=option], ' +
  '[aria-selected], .cursor-pointer';
// Panels kept clear as a whole: their texts explain their controls (the capture readiness rows, the generate box),
// or they are the screen in front (dialogs, menus, pickers).
const PANELS = '[data-toast-clear], [role=dialog], [role=alertdialog], [data-radix-popper-content-wrapper]';
// Dialogs that hold the screen (a menu's or picker's panel is a dialog too, but floats in a popper and holds nothing):
// the page behind them takes no input while they are open, and the toast keeps clear of them instead.
const DIALOGS = '[role=dialog][data-state=open], [role=alertdialog][data-state=open]';
const POPPERS = '[data-radix-popper-content-wrapper]';
const PAGE_AREA = '[data-testid=page-area]';
// Bars along the window's bottom: toasts stay above them.
const BARS = '[data-testid=audio-player], [data-testid=story-track-editor], [data-testid=story-track-editor-placeholder]';

/** Distance of a toast from the window's edges and from the bars; and from any control. */
const EDGE = 16;
const GAP = 8;
/** Toast widths tried in turn: the docked width first, narrower ones where that finds no clear place. */
const WIDTHS = [388, 340, 300];
/** The widest a toast gets when it takes room beside an open dialog. */
const ROOM_WIDTH = 640;
/** Distance of a toast across the top from the window's top edge, and from the page below it. */
const TOP_EDGE = 4;

export type ToastPlacement =
  | { mode: 'docked' }
  | { mode: 'spot'; id: string; box: Box }
  /** Across the window's top strip, above the page, which starts below it while it shows. */
  | { mode: 'top'; id: string; box: Box }
  /** Room taken from the open dialogs: they end above the toast while it shows. */
  | { mode: 'dialog-room'; id: string; box: Box; dialogs: HTMLElement[] };


const boxOf = (r: DOMRect): Box => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });

/** The part of the element that its scrolling or clipping ancestors let show; null when none does. */
function visiblePart(el: Element, styles: Map<Element, CSSStyleDeclaration>): Box | null {
  const box = boxOf(el.getBoundingClientRect());
  for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
    let s = styles.get(a);
    if (!s) {
      s = getComputedStyle(a);
      styles.set(a, s);
    }
    if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
      const r = a.getBoundingClientRect();
      if (s.overflowX !== 'visible') {
        box.left = Math.max(box.left, r.left);
        box.right = Math.min(box.right, r.right);
      }
      if (s.overflowY !== 'visible') {
        box.top = Math.max(box.top, r.top);
        box.bottom = Math.min(box.bottom, r.bottom);
      }
    }
    if (s.position === 'fixed') break;
  }
  return box.right - box.left >= 2 && box.bottom - box.top >= 2 ? box : null;
}

/** The controls and panels of the screen as they show now (not those scrolled away or behind something else). */
export function screenObstacles(toaster: Element | null): Box[] {
  const styles = new Map<Element, CSSStyleDeclaration>();
  const out: Box[] = [];
  for (const el of document.querySelectorAll(PANELS)) {
    if (toaster?.contains(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) out.push(boxOf(r));
  }
  for (const el of document.querySelectorAll(CONTROLS)) {
    if (toaster?.contains(el)) continue;
    const part = visiblePart(el, styles);
    if (!part) continue;
    // Only what is really at its place counts: the topmost element there, the toast aside, is the control, a part of
    // it, or (for a control that takes no pointer, like a disabled button) what holds it.
    const hit = document
      .elementsFromPoint((part.left + part.right) / 2, (part.top + part.bottom) / 2)
      .find((e) => !toaster?.contains(e));
    if (hit && (el.contains(hit) || hit.contains(el))) out.push(part);
  }
  return out;
}

/** Where toasts may go: the page area beside the sidebar, below the window's top strip, above the bottom bars. */
export function toastRegion(): Box {
  const area = document.querySelector(PAGE_AREA)?.getBoundingClientRect();
  let bottom = window.innerHeight;
  for (const bar of document.querySelectorAll(BARS)) {
    const r = bar.getBoundingClientRect();
    if (r.height > 0) bottom = Math.min(bottom, r.top);
  }
  return { left: (area?.left ?? 0) + EDGE, top: (area?.top ?? 0) + EDGE, right: window.innerWidth - EDGE, bottom: bottom - EDGE };
}

/**
 * Measures the toast's height at a width, in place (the viewport is put back as it was); `placement`, the viewport's
 * placement attribute while measuring (a toast across the top is laid out more tightly).
 */
function heightAt(viewport: HTMLElement, toast: HTMLElement, placement?: string): (width: number) => number {
  const heights = new Map<number, number>();
  return (w) => {
    let h = heights.get(w);
    if (h === undefined) {
      const { width, maxWidth, padding } = viewport.style;
      const attribute = viewport.getAttribute(PLACEMENT_ATTRIBUTE);
      if (placement) viewport.setAttribute(PLACEMENT_ATTRIBUTE, placement);
      else viewport.removeAttribute(PLACEMENT_ATTRIBUTE);
      viewport.style.padding = '0';
      viewport.style.width = `${w}px`;
      viewport.style.maxWidth = 'none';
      h = toast.offsetHeight;
      viewport.style.width = width;
      viewport.style.maxWidth = maxWidth;
      viewport.style.padding = padding;
      if (attribute === null) viewport.removeAttribute(PLACEMENT_ATTRIBUTE);
      else viewport.setAttribute(PLACEMENT_ATTRIBUTE, attribute);
      heights.set(w, h);
    }
    return h;
  };
}

/** The attribute of the toast viewport that says where it lies, for the styles of a toast across the top. */
export const PLACEMENT_ATTRIBUTE = 'data-placement';

/** Decides where the open toast goes, keeping its place while that stays clear. */
export function placeToast(viewport: HTMLElement, previous: ToastPlacement): ToastPlacement {
  const toast = viewport.querySelector<HTMLElement>('li[data-state=open]');
  const id = toast?.dataset.toastId;
  if (!toast || !id) return { mode: 'docked' };
  const heightOf = heightAt(viewport, toast);
  const dialogs = openDialogs();
  if (dialogs.length > 0) return placeBesideDialogs(id, dialogs, previous, heightOf);
  const region = toastRegion();
  const topHeightOf = heightAt(viewport, toast, 'top');
  // Room taken stays taken while the toast shows: giving it back would bring the covered controls back under it.
  if (previous.mode === 'top' && previous.id === id) return { mode: 'top', id, box: topBox(region, topHeightOf) };
  const obstacles = screenObstacles(viewport);
  const spot = keepOrFindSpot(id, previous, region, obstacles, heightOf);
  if (spot) return spot;
  return { mode: 'top', id, box: topBox(region, topHeightOf) };
}

/**
 * The toast's spot clear of `obstacles` within `region`: the one it has while that stays clear (a toast that moves
 * as the page changes under it is hard to read), else the first clear one of the widths it may take; null if none.
 */
function keepOrFindSpot(id: string, previous: ToastPlacement, region: Box, obstacles: Box[], heightOf: (width: number) => number): ToastPlacement | null {
  if (previous.mode === 'spot' && previous.id === id) {
    const width = previous.box.right - previous.box.left;
    const box = { ...previous.box, top: previous.box.bottom - heightOf(width) };
    const inside = box.left >= region.left - 0.5 && box.right <= region.right + 0.5 && box.top >= region.top - 0.5 && box.bottom <= region.bottom + 0.5;
    if (inside && isClear(box, obstacles, GAP)) return sameBox(previous.box, box) ? previous : { mode: 'spot', id, box };
  }
  for (const width of WIDTHS) {
    const box = clearSpot(region, obstacles, width, heightOf(width), { gap: GAP });
    if (box) return { mode: 'spot', id, box };
  }
  return null;
}

/** The open dialogs that hold the screen, in the order they were opened. */
export function openDialogs(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>(DIALOGS)].filter((d) => !d.closest(POPPERS) && d.getBoundingClientRect().height > 0);
}

/**
 * With a dialog open the page behind it takes no input, and the toast may lie anywhere in the window but over the
 * dialog (or a menu open above it): its fields are what the user works with now. A window the dialog fills leaves
 * no such place: the toast then takes room at the window's bottom and the dialog ends above it (its content
 * scrolls) until the toast closes.
 */
function placeBesideDialogs(id: string, dialogs: HTMLElement[], previous: ToastPlacement, heightOf: (width: number) => number): ToastPlacement {
  const region = { left: EDGE, top: EDGE, right: window.innerWidth - EDGE, bottom: window.innerHeight - EDGE };
  if (previous.mode === 'dialog-room' && previous.id === id) {
    const width = Math.min(ROOM_WIDTH, region.right - region.left);
    const box = { left: region.right - width, top: region.bottom - heightOf(width), right: region.right, bottom: region.bottom };
    return { mode: 'dialog-room', id, box, dialogs };
  }
  const obstacles = [...dialogs, ...document.querySelectorAll(POPPERS)].map((el) => boxOf(el.getBoundingClientRect())).filter((b) => b.bottom > b.top);
  const spot = keepOrFindSpot(id, previous, region, obstacles, heightOf);
  if (spot) return spot;
  const width = Math.min(ROOM_WIDTH, region.right - region.left);
  const box = { left: region.right - width, top: region.bottom - heightOf(width), right: region.right, bottom: region.bottom };
  return { mode: 'dialog-room', id, box, dialogs };
}

/**
 * Where a toast goes that finds no clear place on the screen: across the window's top strip (where the window is
 * dragged and nothing is to be clicked), as wide as the page, laid out tightly so that it takes as little height as
 * it can. The page starts below it while it shows (only by what the strip does not hold already), so every list keeps
 * what it showed but that little, and nothing at the page's bottom, where the bars and the generate box float, moves.
 */
function topBox(region: Box, heightOf: (width: number) => number): Box {
  const width = region.right - region.left;
  const top = TOP_EDGE;
  return { left: region.left, top, right: region.right, bottom: top + heightOf(width) };
}

const sameBox = (a: Box, b: Box) => a.left === b.left && a.top === b.top && a.right === b.right && a.bottom === b.bottom;
const sameDialogs = (a: ToastPlacement, b: ToastPlacement) =>
  a.mode !== 'dialog-room' || b.mode !== 'dialog-room' || (a.dialogs.length === b.dialogs.length && a.dialogs.every((d, i) => d === b.dialogs[i]));
const samePlacement = (a: ToastPlacement, b: ToastPlacement) =>
  a.mode === b.mode && (a.mode === 'docked' || (b.mode !== 'docked' && a.id === b.id && sameBox(a.box, b.box) && sameDialogs(a, b)));

/**
 * Keeps the open toast off the screen's controls: it docks at the bottom right when that is clear, else goes to the
 * nearest clear place, else (a screen covered with controls) lies across the window's top strip, and the page starts
 * below it. Follows the page as it changes underneath (new rows, a panel appearing, the window resized); another screen
 * (`screen`, its path) or window size starts afresh. Narrow windows keep the toast across the top.
 */
export function useToastPlacement(
  viewport: RefObject<HTMLElement | null>,
  openId: string | null,
  screen: string,
): { style: CSSProperties | undefined; placement: 'top' | undefined } {
  const [placement, setPlacement] = useState<ToastPlacement>({ mode: 'docked' });
  const placedOn = useRef(screen);

  useLayoutEffect(() => {
    const el = viewport.current;
    const place = (fresh: boolean) =>
      setPlacement((p) => (el && openId && window.innerWidth >= NARROW ? keep(p, placeToast(el, fresh ? DOCKED : p)) : DOCKED));
    // Before the toast is first painted, so it never shows over a control even for a frame.
    place(placedOn.current !== screen);
    placedOn.current = screen;
    if (!el || !openId) return;
    // Pages change a lot (a playing waveform redraws all the time): looked at again at most every FOLLOW_MS.
    let timer = 0;
    let fresh = false;
    const again = () => {
      if (timer) return;
      timer = window.setTimeout(() => {
        timer = 0;
        place(fresh);
        fresh = false;
      }, FOLLOW_MS);
    };
    // A new window size starts afresh: room taken at the old one may not be needed any more.
    const resized = () => {
      fresh = true;
      again();
    };
    const mutations = new MutationObserver((records) => {
      if (records.some((r) => !el.contains(r.target) && r.target !== document.documentElement)) again();
    });
    mutations.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const sizes = new ResizeObserver(again);
    sizes.observe(el);
    window.addEventListener('resize', resized);
    return () => {
      window.clearTimeout(timer);
      mutations.disconnect();
      sizes.disconnect();
      window.removeEventListener('resize', resized);
    };
  }, [viewport, openId, screen]);

  const room = placement.mode === 'top' ? Math.max(0, Math.ceil(placement.box.bottom + TOP_EDGE - pageTop())) : 0;
  useLayoutEffect(() => {
    if (room <= 0) return;
    const root = document.documentElement;
    const styles = new Map<Element, CSSStyleDeclaration>();
    // What is under way on the page (the row of a download the toast follows) and in sight stays in sight.
    const busy = [...document.querySelectorAll(`${PAGE_AREA} [aria-busy=true]`)].filter((el) => visiblePart(el, styles));
    // A list whose shown rows reach down to what floats over the page's bottom (the generate box, a bar) scrolls on
    // as the page moves down, as far as keeps them out from under it: only its top goes out of sight, where it
    // scrolls back. Lists clear of it move down with the page.
    const moves = listMoves(room, styles);
    root.style.setProperty(TOAST_ROOM_VAR, `${room}px`);
    const moved = moves.map(({ el, by }) => {
      const before = el.scrollTop;
      el.scrollTop = before + by;
      return { el, by: el.scrollTop - before };
    });
    for (const el of busy) el.scrollIntoView({ block: 'nearest' });
    return () => {
      root.style.removeProperty(TOAST_ROOM_VAR);
      for (const { el, by } of moved) el.scrollTop = Math.max(0, el.scrollTop - by);
    };
  }, [room]);

  // The dialogs end above the toast: fitted before the toast is painted, given back as it closes.
  useLayoutEffect(() => {
    if (placement.mode !== 'dialog-room') return;
    const room = window.innerHeight - placement.box.top + GAP;
    const undo = placement.dialogs.map((dialog) => fitDialogAbove(dialog, room));
    return () => undo.forEach((u) => u());
  }, [placement]);

  if (placement.mode === 'docked') return { style: undefined, placement: undefined };
  const { box } = placement;
  const style: CSSProperties = { left: box.left, top: box.top, right: 'auto', bottom: 'auto', width: box.right - box.left, maxWidth: 'none', padding: 0 };
  // Across the top it lies over the window's drag strip, which lies over everything else.
  if (placement.mode === 'top') return { style: { ...style, zIndex: TOP_LAYER }, placement: 'top' };
  return { style, placement: undefined };
}

/**
 * How far each list of the page must scroll on when the page moves down by `room`, so that none of the controls it
 * shows slides under what floats over the page's bottom: the outermost scrolling areas whose shown controls would.
 */
function listMoves(room: number, styles: Map<Element, CSSStyleDeclaration>): { el: HTMLElement; by: number }[] {
  const floating = [...document.querySelectorAll<HTMLElement>(`${BARS}, [data-toast-clear]`)]
    .filter((el) => getComputedStyle(el).position === 'fixed')
    .map((el) => boxOf(el.getBoundingClientRect()))
    .filter((b) => b.bottom > b.top);
  const scrolling = [...document.querySelectorAll<HTMLElement>(`${PAGE_AREA} *`)].filter((el) => {
    if (el.scrollHeight <= el.clientHeight + 1) return false;
    const s = getComputedStyle(el);
    return s.overflowY === 'auto' || s.overflowY === 'scroll';
  });
  // A list inside another moves with it.
  const outer = scrolling.filter((el) => !scrolling.some((o) => o !== el && o.contains(el)));
  const moves: { el: HTMLElement; by: number }[] = [];
  for (const list of outer) {
    let by = 0;
    for (const control of list.querySelectorAll(CONTROLS)) {
      const part = visiblePart(control, styles);
      if (!part) continue;
      const x = (part.left + part.right) / 2;
      const y = (part.top + part.bottom) / 2;
      if (!control.contains(document.elementFromPoint(x, y))) continue;
      for (const f of floating)
        if (f.left < part.right && part.left < f.right && f.top > y) by = Math.max(by, y + room - f.top + 1);
    }
    if (by > 0) moves.push({ el: list, by: Math.min(room, Math.ceil(by)) });
  }
  return moves;
}

/** Where the page area begins: below the window's top strip. */
const pageTop = () => document.querySelector(PAGE_AREA)?.getBoundingClientRect().top ?? 0;
/** Above the window's drag strip. */
const TOP_LAYER = 10000;

/**
 * Makes a dialog (centred by the UI kit: top at half the window, moved up by half its height) end `room` px above the
 * window's bottom: at most as high as the rest of the window allows, centred in it. Answers the undo.
 */
function fitDialogAbove(dialog: HTMLElement, room: number): () => void {
  const { top, maxHeight } = dialog.style;
  const own = parseFloat(getComputedStyle(dialog).maxHeight);
  const fit = fitAbove(window.innerHeight, room, Number.isFinite(own) ? own : Infinity, EDGE);
  dialog.style.top = `${fit.centre}px`;
  dialog.style.maxHeight = `${fit.maxHeight}px`;
  return () => {
    dialog.style.top = top;
    dialog.style.maxHeight = maxHeight;
  };
}

const DOCKED: ToastPlacement = { mode: 'docked' };
const FOLLOW_MS = 150;
/** Below this window width toasts lie across the top, as on a phone. */
const NARROW = 640;
const keep = (previous: ToastPlacement, next: ToastPlacement) => (samePlacement(previous, next) ? previous : next);
