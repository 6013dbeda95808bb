import { CheckCircle2, Loader2, XCircle } from 'lucide-react';
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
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
   * The caller knows this download runs: it started it, or the server lists it as running. A model found on disk at
   * once is then this download's end (a small model can be on disk before the stream opens), and the toast says it is
   * complete instead of closing without a word.
   */
  started?: boolean;
  onComplete?: () => void;
  onError?: (error: string) => void;
}

interface Follower {
  callbacks: { current: Pick<ModelDownloadToastOptions, 'onComplete' | 'onError'> };
  setTracking: (tracking: boolean) => void;
}

/**
 * A download as the page follows it: one toast and one stream, however many follow it. The Models page that started
 * a download and the root layout's tracker of the running downloads follow the same one. With a toast each, the later
 * would replace the earlier (one toast at a time), and the toast left on screen could belong to the follower that goes
 * away first (the page, when the user leaves it) or to one that cannot tell the download's end from a model that was
 * on disk already.
 */
interface Follow {
  displayName: string;
  /** Some follower knows the download runs (see `started` above). */
  started: boolean;
  followers: Set<Follower>;
  /** The toast shows how the download ended, or that it lost track; nothing follows it any more. */
  ended: boolean;
  stop: () => void;
}

/** The live follow of each progress stream's address. */
const follows = new Map<string, Follow>();

function startFollow(url: string, modelName: string, displayName: string): Follow {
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
  let sawProgress = false;
  const follow: Follow = { displayName, started: false, followers: new Set(), ended: false, stop: () => {} };
  // Over for everyone: a later attempt of the same model starts a follow of its own.
  const end = () => {
    follow.ended = true;
    if (follows.get(url) === follow) follows.delete(url);
    for (const f of follow.followers) f.setTracking(false);
    return [...follow.followers];
  };
  const stream = openEventStream<ProgressEvent>(url, {
    onParseError: (_text, error) => console.error('Error parsing progress event:', error),
    onMessage: (event, handle) => {
      const finished = event.status === 'complete' || Number(event.progress) >= 100;
      const failed = event.status === 'error';
      if (!finished && !failed) {
        sawProgress = true;
        shown?.update(progressToast(event, follow.displayName));
        return;
      }
      handle.close();
      const followers = end();
      if (failed) {
        console.log(TAG, 'failed', modelName, event.error);
        shown?.update(progressToast(event, follow.displayName));
        for (const f of followers) f.callbacks.current.onError?.(event.error || 'Unknown error');
        return;
      }
      console.log(TAG, 'complete', modelName);
      if (sawProgress || follow.started) {
        shown?.update({
          title: titled(icons.complete, follow.displayName),
          description: 'Download complete',
          duration: 3000,
        });
      } else {
        // Nothing was downloaded while we watched and nobody knew of a download: the model was there already.
        shown?.dismiss();
      }
      shown = null;
      for (const f of followers) f.callbacks.current.onComplete?.();
    },
    onError: () => {
      console.log(TAG, 'stream error', modelName);
      end();
      shown?.update({
        title: follow.displayName,
        description: 'Failed to track download progress',
        variant: 'destructive',
        duration: 5000,
      });
      shown = null;
    },
  });
  follow.stop = () => {
    console.log(TAG, 'stop', modelName);
    stream.close();
    if (follows.get(url) === follow) follows.delete(url);
    // The work this toast followed is no longer anyone's to follow: a spinner left behind would stay forever.
    shown?.dismiss();
    shown = null;
  };
  return follow;
}

/**
 * Follows one model download in a toast while enabled; returns whether its progress stream is open. Callers that
 * follow the same download at the same time share its toast and its stream, and each is told how it ended; the toast
 * goes on while any of them still follows it.
 */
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

  // Before the paint: the render that shows a new attempt on the page (its row, its dialog) also puts its toast in
  // place of the one that told of the last attempt's failure, never a frame of both.
  useLayoutEffect(() => {
    if (!enabled || !serverUrl || !modelName) return;
    const url = `${serverUrl}/models/progress/${encodeURIComponent(modelName)}`;
    let follow = follows.get(url);
    if (!follow) {
      follow = startFollow(url, modelName, displayName);
      follows.set(url, follow);
    }
    const me: Follower = { callbacks, setTracking: setIsTracking };
    follow.started ||= started;
    follow.followers.add(me);
    setIsTracking(true);
    const joined = follow;
    return () => {
      joined.followers.delete(me);
      setIsTracking(false);
      if (!joined.ended && joined.followers.size === 0) joined.stop();
    };
  }, [enabled, serverUrl, modelName, displayName, started]);

  return { isTracking: isTracking && enabled };
}
