// The docked timeline's height bounds, apart from the rest of its geometry: the story store, there from the first
// paint, needs only these, and the timeline's code comes with the Stories screen.
export const EDITOR_MIN_HEIGHT = 120;
export const EDITOR_MAX_HEIGHT = 500;
export const EDITOR_DEFAULT_HEIGHT = 250;
