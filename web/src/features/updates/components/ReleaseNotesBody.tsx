import { Fragment } from 'react';
import { isWebLink, parseBlocks, parseInline, type Block } from '../lib/releaseNotes';

function InlineText({ text }: { text: string }) {
  return (
    <>
      {parseInline(text).map((part, i) => {
        if (part.kind === 'bold') return <strong key={i} className="font-semibold">{part.text}</strong>;
        if (part.kind === 'code')
          return (
            <code key={i} className="rounded bg-muted px-1 py-0.5 font-mono text-[0.85em]">
              {part.text}
            </code>
          );
        if (part.kind === 'link') {
          // Only web pages open from the notes; any other address shows as its label.
          if (!isWebLink(part.href)) return <Fragment key={i}>{part.text}</Fragment>;
          return (
            <a
              key={i}
              href={part.href}
              target="_blank"
              rel="noopener noreferrer"
              referrerPolicy="no-referrer"
              className="text-accent underline-offset-2 hover:underline"
            >
              {part.text}
            </a>
          );
        }
        return <Fragment key={i}>{part.text}</Fragment>;
      })}
    </>
  );
}

function BlockView({ block }: { block: Block }) {
  switch (block.kind) {
    case 'table':
      return (
        <div className="overflow-x-auto">
          <table className="w-full border-collapse text-sm">
            <thead>
              <tr>
                {block.header.map((cell, i) => (
                  <th key={i} className="border-b px-2 py-1 text-left font-semibold">
                    <InlineText text={cell} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, i) => (
                    <td key={i} className="border-b border-border/50 px-2 py-1">
                      <InlineText text={cell} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case 'heading':
      return (
        <h3 className="pt-2 text-base font-semibold">
          <InlineText text={block.text} />
        </h3>
      );
    case 'subheading':
      return (
        <h4 className="pt-1 text-sm font-semibold">
          <InlineText text={block.text} />
        </h4>
      );
    case 'list':
      return (
        <ul className="space-y-1">
          {block.items.map((item, i) => (
            <li key={i} className="flex gap-2 text-sm">
              <span className="text-muted-foreground/60" aria-hidden>
                •
              </span>
              <span className="min-w-0">
                <InlineText text={item} />
              </span>
            </li>
          ))}
        </ul>
      );
    default:
      return (
        <p className="text-sm">
          <InlineText text={block.text} />
        </p>
      );
  }
}

export function ReleaseNotesBody({ body }: { body: string }) {
  return (
    <div className="space-y-3">
      {parseBlocks(body).map((block, i) => (
        <BlockView key={i} block={block} />
      ))}
    </div>
  );
}
