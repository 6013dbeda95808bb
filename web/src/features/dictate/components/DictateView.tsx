import { Mic } from 'lucide-react';

/** The pill window's page. It renders its own small tree: no router, no boot, no server start. */
export function DictateView() {
  return (
    <div className="flex h-full w-full items-center justify-center bg-transparent" data-testid="dictate-view">
      <div className="flex h-12 items-center gap-2 rounded-full border bg-background/90 px-4 shadow-lg">
        <Mic className="h-4 w-4 text-muted-foreground" />
      </div>
    </div>
  );
}
