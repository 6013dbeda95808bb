import type { AnchorHTMLAttributes } from 'react';

/** A link that opens outside the app window, without handing the new page a way back to this one. */
export function ExternalLink(props: AnchorHTMLAttributes<HTMLAnchorElement>) {
  return <a target="_blank" rel="noopener noreferrer" referrerPolicy="no-referrer" {...props} />;
}
