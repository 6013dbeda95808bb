import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useChordSync } from '@/features/captures/hooks/useChordSync';
import { useAutoUpdater } from '@/features/updates/hooks/useAutoUpdater';
import { useServerLogStore } from '@/features/settings/stores/serverLogStore';
import { apiClient } from '@/lib/api/client';
import { usePlatform } from '@/platform';
import { getDefaultServerUrl, isLoopbackQuillmarServerUrl, useServerStore } from '@/stores/serverStore';
import { BootScreen } from './BootScreen';
import {
  HEALTH_POLL_DEADLINE_MS,
  HEALTH_POLL_INTERVAL_MS,
  POLL_TIMEOUT_MESSAGE,
  STARTUP_MESSAGES,
  STARTUP_MESSAGE_INTERVAL_MS,
  errorMessage,
  isBackendHealth,
  isPortInUseError,
} from './bootLogic';

/** A browser tab may carry the bundled server's fixed address from an earlier native session. */
function replaceBundledServerUrl() {
  const { serverUrl, setServerUrl } = useServerStore.getState();
  const fallback = getDefaultServerUrl();
  if (isLoopbackQuillmarServerUrl(serverUrl) && serverUrl !== fallback) setServerUrl(fallback);
}

/**
 * Makes sure a backend runs before any screen shows: starts the bundled server through the shell,
 * or, when the port is taken, waits for a healthy server there.
 */
export function AppBoot({ children, reload = () => window.location.reload() }: { children: ReactNode; reload?: () => void }) {
  const platform = usePlatform();
  const native = platform.metadata.isNativeShell;
  // In a browser tab the routes show at once, so the address must be right before their first request.
  const [serverReady, setServerReady] = useState(() => {
    if (!native) replaceBundledServerUrl();
    return !native;
  });
  const [startupError, setStartupError] = useState<string | null>(null);
  const [messageIndex, setMessageIndex] = useState(0);
  const startGuard = useRef(false);

  // 1. Update check (native only; the hook itself checks the flag).
  useAutoUpdater({ checkOnMount: true });

  // 2. Hotkey sync: arms the global chord once the capture settings and readiness are known. Those come from the
  // backend, so they are asked for once it is ready: earlier requests are only refused and logged as errors.
  useChordSync(serverReady);

  // 3. Keep-running sync.
  useEffect(() => {
    if (!native) return;
    const keep = useServerStore.getState().keepServerRunningOnClose;
    platform.lifecycle.setKeepServerRunning(keep).catch(() => {
      // already logged by the platform layer; never blocks the boot
    });
  }, [native, platform]);

  // 4. Readiness slot.
  useEffect(() => {
    platform.lifecycle.onServerReady = () => setServerReady(true);
  }, [platform]);

  // 5. Server log subscription.
  useEffect(() => {
    if (!native) return;
    return platform.lifecycle.subscribeToServerLogs((line) => useServerLogStore.getState().addEntry(line));
  }, [native, platform]);

  // 6. Server start, with the port-conflict fallback.
  useEffect(() => {
    if (!native) return;
    let disposed = false;
    let pollTimer: ReturnType<typeof setInterval> | undefined;
    let deadlineTimer: ReturnType<typeof setTimeout> | undefined;
    const stopPolling = () => {
      if (pollTimer !== undefined) clearInterval(pollTimer);
      if (deadlineTimer !== undefined) clearTimeout(deadlineTimer);
      pollTimer = deadlineTimer = undefined;
    };

    void platform.lifecycle.setupWindowCloseHandler().catch((e) =>
      console.error('Failed to setup window close handler:', e),
    );

    if (!startGuard.current) {
      startGuard.current = true;
      const { mode, customModelsDir } = useServerStore.getState();
      const remote = mode === 'remote';
      console.log(`Production mode: Starting bundled server... (remote: ${remote})`);
      platform.lifecycle.startServer(remote, customModelsDir).then(
        (url) => {
          console.log('Server is ready at:', url);
          useServerStore.getState().setServerUrl(url);
          if (!disposed) setServerReady(true);
          window.__quillmarServerStartedByApp = true;
        },
        (error) => {
          console.error('Failed to auto-start server:', error);
          startGuard.current = false;
          window.__quillmarServerStartedByApp = false;
          if (disposed) return;
          if (!isPortInUseError(error)) {
            console.error('Real startup failure — not polling:', errorMessage(error));
            setStartupError(errorMessage(error));
            return;
          }
          console.log('Falling back to health-check polling...');
          pollTimer = setInterval(() => {
            apiClient.getHealth().then(
              (answer) => {
                if (disposed || pollTimer === undefined) return;
                if (!isBackendHealth(answer)) {
                  console.log('Health response is not from a Quillmar server, keep polling...');
                  return;
                }
                console.log('External Quillmar server detected via health check');
                stopPolling();
                setServerReady(true);
              },
              () => {
                // not up yet; keep polling
              },
            );
          }, HEALTH_POLL_INTERVAL_MS);
          deadlineTimer = setTimeout(() => {
            stopPolling();
            startGuard.current = false;
            setStartupError(POLL_TIMEOUT_MESSAGE);
          }, HEALTH_POLL_DEADLINE_MS);
        },
      );
    }

    return () => {
      disposed = true;
      stopPolling();
      startGuard.current = false;
    };
  }, [native, platform]);

  // 7. Rotating start-up messages.
  useEffect(() => {
    if (serverReady) return;
    const timer = setInterval(
      () => setMessageIndex((i) => (i + 1) % STARTUP_MESSAGES.length),
      STARTUP_MESSAGE_INTERVAL_MS,
    );
    return () => clearInterval(timer);
  }, [serverReady]);

  if (!serverReady) {
    return (
      <BootScreen
        message={STARTUP_MESSAGES[messageIndex]}
        error={startupError}
        onRetry={() => {
          setStartupError(null);
          startGuard.current = false;
          reload();
        }}
      />
    );
  }
  return <>{children}</>;
}
