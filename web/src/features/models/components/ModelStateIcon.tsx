import { CheckCircle2, Download, Loader2, XCircle } from 'lucide-react';

export interface RowFlags {
  failed: boolean;
  downloading: boolean;
  loaded: boolean;
  downloaded: boolean;
}

export function ModelStateIcon({ failed, downloading, loaded, downloaded }: RowFlags) {
  if (failed) return <XCircle className="h-4 w-4 shrink-0 text-destructive" aria-hidden />;
  if (downloading) return <Loader2 className="h-4 w-4 shrink-0 animate-spin text-accent" aria-hidden />;
  if (loaded) return <CheckCircle2 className="h-4 w-4 shrink-0 text-accent" aria-hidden />;
  if (downloaded) return <CheckCircle2 className="h-4 w-4 shrink-0 text-green-500" aria-hidden />;
  return <Download className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />;
}
