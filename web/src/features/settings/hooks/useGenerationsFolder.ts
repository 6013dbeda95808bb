import { useEffect, useState } from 'react';
import type { FilesystemHealth } from '@/lib/api/types';
import { useServerStore } from '@/stores/serverStore';

/** The backend's folder of generated audio, asked afresh for each server address; unknown on any failure. */
export function useGenerationsFolder(): string | null {
  const serverUrl = useServerStore((s) => s.serverUrl);
  const [path, setPath] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setPath(null);
    (async () => {
      try {
        const res = await fetch(`${serverUrl}/health/filesystem`);
        if (!res.ok) return;
        const body = (await res.json()) as FilesystemHealth;
        const dir = body.directories?.find((d) => typeof d.path === 'string' && d.path.includes('generations'));
        if (live && dir) setPath(dir.path);
      } catch {
        // Without the folder the row only shows its description.
      }
    })();
    return () => {
      live = false;
    };
  }, [serverUrl]);
  return path;
}
