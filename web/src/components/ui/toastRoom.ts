/**
 * The CSS variable the toaster sets while a toast finds no clear place on the screen and takes room at the page's
 * bottom instead: the height from the window's bottom edge up to just above the toast. The page area ends at least
 * that high.
 */
export const TOAST_ROOM_VAR = '--toast-room';
