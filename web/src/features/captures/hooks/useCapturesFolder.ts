import { useEffect, useState } from 'react';
import { useServerStore } from '@/stores/serverStore';

/** Where the backend keeps the captures, asked afresh for each server address; unknown on any failure. */
export function useCapturesFolder(): string | null {
  const serverUrl = useServerStore((s) => s.serverUrl);
  const [path, setPath] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setPath(null);
    fetch(`${serverUrl}/health/filesystem`)
      .then((res) => (res.ok ? res.json() : null))
      .then((body: { directories?: { path?: unknown }[] } | null) => {
        const dir = body?.directories?.find((d) => typeof d.path === 'string' && d.path.includes('captures'));
        if (live && dir) setPath(dir.path as string);
      })
      .catch(() => {
        // without the folder the row keeps its description and Open stays off
      });
    return () => {
      live = false;
    };
  }, [serverUrl]);
  return path;
}
