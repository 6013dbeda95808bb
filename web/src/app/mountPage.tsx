import type { ReactNode } from 'react';
import { createRoot, hydrateRoot, type Root } from 'react-dom/client';

/**
 * Renders the page into `container`. A container that still holds the boot screen of index.html is taken over as
 * it stands: the first render draws that same screen, so its elements (and their entrance animations, already
 * under way) are kept instead of being drawn anew. Should the two ever differ, React draws the page afresh.
 */
export function mountPage(container: HTMLElement, page: ReactNode): Root {
  if (container.firstElementChild) {
    return hydrateRoot(container, page, {
      onRecoverableError: (error) => console.warn('The served boot screen was drawn anew:', error),
    });
  }
  const root = createRoot(container);
  root.render(page);
  return root;
}
