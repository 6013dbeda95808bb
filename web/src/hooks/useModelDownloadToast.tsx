import { CheckCircle2, Loader2, XCircle } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Progress } from '@/components/ui/progress';
import type { ProgressEvent } from '@/lib/api/types';
import { openEventStream } from '@/lib/sse/eventStream';
import { useServerStore } from '@/stores/serverStore';
import { toast, type ToastFields } from './use-toast';

const TAG = '[useModelDownloadToast]';

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  const power = Math.min(units.length - 1, Math.floor(Math.log(bytes) / Math.log(1024)));
  const value = bytes / 1024 ** power;
  return `${power === 0 ? value : value.toFixed(1)} ${units[power]}`;
}

type Phase = 'complete' | 'error' | 'busy' | 'other';

/** Status line and icon of one progress message. */
export function describeProgress(event: ProgressEvent): { line: string; phase: Phase } {
  switch (event.status) {
    case 'complete':
      return { line: 'Download complete', phase: 'complete' };
    case 'error':
      return { line: 'Download failed. See Problems panel for details.', phase: 'error' };
    case 'downloading':
      return { line: event.filename || 'Downloading...', phase: 'busy' };
    case 'extracting':
      return { line: 'Extracting...', phase: 'busy' };
    default:
      return { line: 'Processing...', phase: 'other' };
  }
}

const icons: Record<Phase, ReactNode> = {
  complete: <CheckCircle2 className="h-4 w-4 text-green-500" />,
  error: <XCircle className="h-4 w-4 text-destructive" />,
  busy: <Loader2 className="h-4 w-4 animate-spin" />,
  other: null,
};

function titled(icon: ReactNode, name: string): ReactNode {
  return (
    <span className="flex items-center gap-2">
      {icon}
      {name}
    </span>
  );
}

function progressToast(event: ProgressEvent, displayName: string): Partial<ToastFields> {
  const { line, phase } = describeProgress(event);
  const hasTotal = event.total > 0;
  const size = `${formatBytes(event.current)} / ${formatBytes(event.total)} (${Number(event.progress ?? 0).toFixed(1)}%)`;
  return {
    title: titled(icons[phase], displayName),
    description: (
      <div className="space-y-2">
        <div>{line}</div>
        {hasTotal && (
          <>
            <Progress value={event.progress} className="h-2" />
            <div className="text-xs text-muted-foreground">{size}</div>
          </>
        )}
      </div>
    ),
    duration: phase === 'complete' || phase === 'error' ? 5000 : Infinity,
  };
}

export interface ModelDownloadToastOptions {
  modelName: string;
  displayName: string;
  enabled?: boolean;
  /**
   * The caller has just started this download. A model found on disk at once is then this download's end (a small
   * model can be on disk before the stream opens), and the toast says it is complete instead of closing without a word.
   */
  started?: boolean;
  onComplete?: () => void;
  onError?: (error: string) => void;
}

/** Follows one model download in a toast while enabled; returns whether its progress stream is open. */
export function useModelDownloadToast({
  modelName,
  displayName,
  enabled = false,
  started = false,
  onComplete,
  onError,
}: ModelDownloadToastOptions): { isTracking: boolean } {
  const serverUrl = useServerStore((s) => s.serverUrl);
  const [isTracking, setIsTracking] = useState(false);
  // The callbacks are read when a message arrives, so a new closure from the caller does not restart the stream.
  const callbacks = useRef({ onComplete, onError });
  callbacks.current = { onComplete, onError };

  useEffect(() => {
    if (!enabled || !serverUrl || !modelName) return;
    console.log(TAG, 'tracking', modelName);
    let shown: ReturnType<typeof toast> | null = toast({
      title: displayName,
      description: (
        <span className="flex items-center gap-2">
          <Loader2 className="h-4 w-4 animate-spin" />
          Connecting to download...
        </span>
      ),
      duration: Infinity,
    });
    setIsTracking(true);
    // Whether the toast already shows how the work ended; such a toast closes on its own timer.
    let settled = false;
    let sawProgress = false;
    const stream = openEventStream<ProgressEvent>(`${serverUrl}/models/progress/${encodeURIComponent(modelName)}`, {
      onParseError: (_text, error) => console.error('Error parsing progress event:', error),
      onMessage: (event, handle) => {
        const finished = event.status === 'complete' || Number(event.progress) >= 100;
        const failed = event.status === 'error';
        if (!finished && !failed) {
          sawProgress = true;
          shown?.update(progressToast(event, displayName));
          return;
        }
        handle.close();
        setIsTracking(false);
        settled = true;
        if (failed) {
          console.log(TAG, 'failed', modelName, event.error);
          shown?.update(progressToast(event, displayName));
          callbacks.current.onError?.(event.error || 'Unknown error');
          return;
        }
        console.log(TAG, 'complete', modelName);
        if (sawProgress || started) {
          shown?.update({
            title: titled(icons.complete, displayName),
            description: 'Download complete',
            duration: 3000,
          });
        } else {
          // Nothing was downloaded while we watched and nobody asked us to: the model was there already.
          shown?.dismiss();
        }
        shown = null;
        callbacks.current.onComplete?.();
      },
      onError: () => {
        console.log(TAG, 'stream error', modelName);
        setIsTracking(false);
        if (shown) {
          shown.update({
            title: displayName,
            description: 'Failed to track download progress',
            variant: 'destructive',
            duration: 5000,
          });
          settled = true;
          shown = null;
        }
      },
    });
    return () => {
      console.log(TAG, 'stop', modelName);
      stream.close();
      setIsTracking(false);
      // The work this toast followed is over or no longer ours to follow: a spinner left behind would stay forever.
      if (!settled) shown?.dismiss();
    };
  }, [enabled, serverUrl, modelName, displayName, started]);

  return { isTracking: isTracking && enabled };
}
