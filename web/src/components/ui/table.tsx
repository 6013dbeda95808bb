import { forwardRef, type HTMLAttributes, type TdHTMLAttributes, type ThHTMLAttributes } from 'react';
import { cn } from '@/lib/utils';

export const Table = forwardRef<HTMLTableElement, HTMLAttributes<HTMLTableElement>>(({ className, ...props }, ref) => (
  <div className="relative w-full overflow-auto">
    <table ref={ref} className={cn('w-full caption-bottom text-sm', className)} {...props} />
  </div>
));
Table.displayName = 'Table';
export const TableHeader = (p: HTMLAttributes<HTMLTableSectionElement>) => (
  <thead {...p} className={cn('[&_tr]:border-b', p.className)} />
);
export const TableBody = (p: HTMLAttributes<HTMLTableSectionElement>) => (
  <tbody {...p} className={cn('[&_tr:last-child]:border-0', p.className)} />
);
export const TableRow = (p: HTMLAttributes<HTMLTableRowElement>) => (
  <tr {...p} className={cn('border-b transition-colors hover:bg-muted/50', p.className)} />
);
export const TableHead = (p: ThHTMLAttributes<HTMLTableCellElement>) => (
  <th {...p} className={cn('h-10 px-2 text-left align-middle font-medium text-muted-foreground', p.className)} />
);
export const TableCell = (p: TdHTMLAttributes<HTMLTableCellElement>) => (
  <td {...p} className={cn('p-2 align-middle', p.className)} />
);
