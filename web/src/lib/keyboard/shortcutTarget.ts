const EDITABLE_ROLES = new Set(['textbox', 'combobox', 'slider', 'spinbutton', 'searchbox']);
// Controls that act on Space themselves: the key belongs to them when they have the focus.
const SPACE_OWNERS = new Set(['button', 'checkbox', 'radio', 'switch', 'menuitem', 'option', 'tab', 'slider']);

function element(target: EventTarget | null): Element | null {
  if (!target || typeof (target as Node).nodeType !== 'number') return null;
  const node = target as Node;
  return node.nodeType === Node.ELEMENT_NODE ? (node as Element) : node.parentElement;
}

/** True when a page-wide shortcut must leave the key to where it was typed: text entry, or an open dialog. */
export function isEditableTarget(target: EventTarget | null): boolean {
  const el = element(target);
  if (!el) return false;
  if (el.closest('input, textarea, select')) return true;
  if ((el as HTMLElement).isContentEditable || el.closest('[contenteditable=""], [contenteditable="true"]')) return true;
  const role = el.closest('[role]')?.getAttribute('role');
  if (role && EDITABLE_ROLES.has(role)) return true;
  return !!el.closest('[role="dialog"], [role="alertdialog"], dialog[open]');
}

/** True when Space should go to the focused control instead of a page-wide shortcut. */
export function spaceBelongsToTarget(target: EventTarget | null): boolean {
  if (isEditableTarget(target)) return true;
  const el = element(target);
  if (!el) return false;
  if (el.closest('button, a[href], summary')) return true;
  const role = el.closest('[role]')?.getAttribute('role');
  return !!role && SPACE_OWNERS.has(role);
}

/** Shortcuts never take a key held with Ctrl, Alt or Meta: those belong to the system and the web view. */
export function hasCommandModifier(event: KeyboardEvent): boolean {
  return event.ctrlKey || event.altKey || event.metaKey;
}
