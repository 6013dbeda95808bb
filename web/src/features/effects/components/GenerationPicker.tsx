import { useQuery } from '@tanstack/react-query';
import { ChevronDown, Search } from 'lucide-react';
import { useState } from 'react';
import { Button } from '@/components/ui/button';
import { Popover, PopoverContent, PopoverTrigger } from '@/components/ui/popover';
import type { Generation } from '@/lib/api/types';
import { historyQuery } from '@/lib/query';
import { cn } from '@/lib/utils';
import { clip, pickableGenerations } from '../lib/presets';

/** Picks the finished generation a preview runs on, out of the 50 newest. */
export function GenerationPicker({ value, onChange }: { value: Generation | null; onChange: (generation: Generation) => void }) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const history = useQuery({ ...historyQuery({ limit: 50 }), enabled: open });
  const shown = pickableGenerations(history.data?.items, search);

  return (
    <Popover
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (!next) setSearch('');
      }}
    >
      <PopoverTrigger asChild>
        <Button variant="outline" className="w-full justify-between font-normal" data-testid="generation-picker">
          {value ? (
            <span className="truncate">
              <span className="font-medium">{value.profile_name}</span>
              <span className="text-muted-foreground"> · {clip(value.text, 30)}</span>
            </span>
          ) : (
            <span className="text-muted-foreground">Select a generation...</span>
          )}
          <ChevronDown className="h-4 w-4 shrink-0 opacity-50" />
        </Button>
      </PopoverTrigger>
      <PopoverContent className="w-80 p-0" align="start">
        <div className="flex items-center gap-2 border-b px-3">
          <Search className="h-4 w-4 shrink-0 text-muted-foreground" />
          <input
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            placeholder="Search by voice or text..."
            className="h-10 w-full bg-transparent text-sm outline-none placeholder:text-muted-foreground"
          />
        </div>
        <ul className="max-h-60 overflow-y-auto p-1" role="listbox" aria-label="Generations">
          {shown.length === 0 ? (
            <li className="px-2 py-6 text-center text-sm text-muted-foreground">No generations found</li>
          ) : (
            shown.map((g) => (
              <li key={g.id}>
                <button
                  type="button"
                  role="option"
                  aria-selected={g.id === value?.id}
                  className={cn(
                    'flex w-full flex-col items-start rounded-sm px-2 py-1.5 text-left text-sm hover:bg-muted',
                    g.id === value?.id && 'bg-accent/10',
                  )}
                  onClick={() => {
                    onChange(g);
                    setOpen(false);
                    setSearch('');
                  }}
                >
                  <span className="font-medium">{g.profile_name}</span>
                  <span className="text-xs text-muted-foreground">{clip(g.text, 60)}</span>
                </button>
              </li>
            ))
          )}
        </ul>
      </PopoverContent>
    </Popover>
  );
}
