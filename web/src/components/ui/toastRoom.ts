/**
 * The CSS variable the toaster sets while a toast finds no clear place on the screen and lies across the window's top
 * instead: how far below the page area's top the toast ends (with a little gap). The page area starts that much lower.
 */
export const TOAST_ROOM_VAR = '--toast-room';
