import type { HTMLAttributes, ReactNode } from 'react';
import { cn } from '@/lib/utils';

type DivProps = HTMLAttributes<HTMLDivElement>;

export function ListPane({ className, children, ...props }: DivProps) {
  return (
    <div className={cn('relative flex h-full flex-col overflow-hidden', className)} {...props}>
      <div
        aria-hidden
        className="pointer-events-none absolute inset-y-0 right-0 w-px bg-border"
        style={{ maskImage: 'linear-gradient(to bottom, transparent 0, black 50px)' }}
      />
      <div
        aria-hidden
        className="pointer-events-none absolute inset-x-0 top-0 z-10 h-20 bg-gradient-to-b from-background to-transparent"
      />
      {children}
    </div>
  );
}

export function ListPaneHeader({ className, ...props }: DivProps) {
  return <div className={cn('absolute inset-x-0 top-0 z-20 px-4', className)} {...props} />;
}

export function ListPaneTitleRow({ className, ...props }: DivProps) {
  return <div className={cn('mb-2 flex items-center', className)} {...props} />;
}

// The pane's title is the title of the screen it sits on (no other heading names it), so it is the page's h1.
export function ListPaneTitle({ className, ...props }: HTMLAttributes<HTMLHeadingElement>) {
  return <h1 className={cn('truncate px-4 text-2xl font-bold', className)} {...props} />;
}

export function ListPaneActions({ className, ...props }: DivProps) {
  return <div className={cn('ml-auto flex items-center gap-2', className)} {...props} />;
}

export function ListPaneSearch({
  value,
  onChange,
  placeholder,
}: {
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
}) {
  return (
    <input
      type="text"
      value={value}
      placeholder={placeholder}
      onChange={(e) => onChange(e.target.value)}
      className="flex h-9 w-full rounded-full border border-input bg-background px-3 text-sm placeholder:text-muted-foreground focus:outline-none"
    />
  );
}

export function ListPaneScrollArea({ className, children, ...props }: DivProps & { children?: ReactNode }) {
  return (
    <div className={cn('min-h-0 flex-1 overflow-y-auto overflow-x-hidden pt-24', className)} {...props}>
      {children}
    </div>
  );
}
