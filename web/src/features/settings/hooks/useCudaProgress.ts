import { useEffect, useState } from 'react';
import { apiClient } from '@/lib/api/client';
import type { ProgressEvent } from '@/lib/api/types';
import { openEventStream } from '@/lib/sse/eventStream';

/** The CUDA download's progress, followed while the backend says a download runs. */
export function useCudaProgress(downloading: boolean, serverUrl: string, onEnd: (error: string | null) => void, failedText: string) {
  const [progress, setProgress] = useState<ProgressEvent | null>(null);
  useEffect(() => {
    if (!downloading) return;
    const stream = openEventStream<ProgressEvent>(apiClient.getCudaProgressUrl(), {
      onParseError: (_text, error) => console.error('Error parsing CUDA progress event:', error),
      onMessage: (event, handle) => {
        if (event.status === 'complete' || event.status === 'error') {
          handle.close();
          setProgress(null);
          onEnd(event.status === 'error' ? event.error || failedText : null);
          return;
        }
        setProgress(event);
      },
    });
    return () => {
      stream.close();
      setProgress(null);
    };
    // onEnd and the text are read when a message arrives; a new address or a new download opens a new stream.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [downloading, serverUrl]);
  return progress;
}
