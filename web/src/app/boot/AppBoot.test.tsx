import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useServerLogStore } from '@/features/settings/stores/serverLogStore';
import { apiClient } from '@/lib/api/client';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform, createNativePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { FakeBridge, fakeFetch, json } from '@/test/fakeBridge';
import { AppBoot } from './AppBoot';
import { POLL_TIMEOUT_MESSAGE, isBackendHealth, isPortInUseError } from './bootLogic';

const PORT_TEXT =
  'Port 17493 is already in use by another application. Close it or change its port, then restart Quillmar.';

function renderBoot(bridge: FakeBridge | null, reload = vi.fn()) {
  const platform = bridge ? createNativePlatform(bridge) : createBrowserPlatform();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <PlatformProvider platform={platform}>
        <AppBoot reload={reload}>
          <div>routes shown</div>
        </AppBoot>
      </PlatformProvider>
    </QueryClientProvider>,
  );
  return { reload };
}

// The hotkey sync asks the backend for the capture settings and readiness too; these tests count health polls.
const healthPolls = (requests: Request[]) => requests.filter((r) => new URL(r.url).pathname === '/health');

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  // Animation frames stay real: faked, anything drawn frame by frame would run thousands of frames per fake minute.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  delete window.__quillmarServerStartedByApp;
  useServerStore.setState({
    serverUrl: 'http://127.0.0.1:17493',
    keepServerRunningOnClose: false,
    mode: 'local',
    customModelsDir: null,
  });
  useServerLogStore.getState().clear();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('boot with the bundled server', () => {
  it('issues its native calls in order and shows the routes with the address the shell answered', async () => {
    useServerStore.setState({ mode: 'remote', customModelsDir: '/data/models', keepServerRunningOnClose: true });
    const bridge = new FakeBridge().on('start_server', () => 'http://127.0.0.1:17493');
    useServerStore.setState({ serverUrl: 'http://127.0.0.1:9' });
    renderBoot(bridge);
    await advance(0);

    expect(screen.getByText('routes shown')).toBeInTheDocument();
    expect(bridge.commandNames()).toEqual([
      'plugin:updater|check',
      'check_input_monitoring_permission',
      'check_accessibility_permission',
      'listen:system:accessibility-missing',
      'set_keep_server_running',
      'listen:server-log',
      'listen:window-close-requested',
      'start_server',
    ]);
    expect(bridge.calls.find((c) => c.cmd === 'set_keep_server_running')?.args).toEqual({ keepRunning: true });
    expect(bridge.calls.find((c) => c.cmd === 'start_server')?.args).toEqual({
      remote: true,
      modelsDir: '/data/models',
    });
    expect(useServerStore.getState().serverUrl).toBe('http://127.0.0.1:17493');
    expect(window.__quillmarServerStartedByApp).toBe(true);
  });

  it('rotates the start-up messages every 3 s while the server starts', async () => {
    const bridge = new FakeBridge().on('start_server', () => new Promise(() => {}));
    renderBoot(bridge);
    await advance(0);
    expect(screen.getByText('Warming up tensors...')).toBeInTheDocument();
    await advance(3000);
    expect(screen.getByText('Calibrating synthesizer engine...')).toBeInTheDocument();
    await advance(18 * 3000);
    expect(screen.getByText('Initializing Qwen TTS framework...')).toBeInTheDocument();
    await advance(3000);
    expect(screen.getByText('Warming up tensors...')).toBeInTheDocument();
  });

  it('feeds server log lines into the log store', async () => {
    const bridge = new FakeBridge().on('start_server', () => new Promise(() => {}));
    renderBoot(bridge);
    await advance(0);
    act(() => bridge.fire('server-log', { stream: 'stderr', line: 'loading model' }));
    expect(useServerLogStore.getState().entries.map((e) => [e.stream, e.line])).toEqual([['stderr', 'loading model']]);
  });

  it('shows a start failure that is not a port conflict at once and never polls', async () => {
    const fetch = fakeFetch({ '/health': () => json({ status: 'healthy', model_loaded: true, gpu_available: false }) });
    vi.stubGlobal('fetch', fetch.fn);
    const bridge = new FakeBridge().on('start_server', () => Promise.reject('Failed to spawn: No such file or directory'));
    renderBoot(bridge);
    await advance(0);

    expect(screen.getByText('Server startup failed')).toBeInTheDocument();
    expect(screen.getByText('Failed to spawn: No such file or directory')).toBeInTheDocument();
    await advance(10_000);
    expect(healthPolls(fetch.requests)).toHaveLength(0);
    expect(window.__quillmarServerStartedByApp).toBe(false);
  });
});

describe('boot after a port conflict', () => {
  it('polls /health every 2 s and accepts only a real backend answer', async () => {
    const answers: (() => Response)[] = [
      () => {
        throw new TypeError('Failed to fetch');
      },
      () => json({ status: 'healthy', model_loaded: false }), // no gpu_available: some other server
      () => json({ status: 'healthy', model_loaded: false, gpu_available: false }),
    ];
    const fetch = fakeFetch({ '/health': () => answers.shift()!() });
    vi.stubGlobal('fetch', fetch.fn);
    const bridge = new FakeBridge().on('start_server', () => Promise.reject(PORT_TEXT));
    renderBoot(bridge);
    await advance(0);

    await advance(1999);
    expect(healthPolls(fetch.requests)).toHaveLength(0);
    await advance(1);
    expect(healthPolls(fetch.requests)).toHaveLength(1);
    expect(screen.queryByText('routes shown')).not.toBeInTheDocument();
    await advance(2000);
    expect(healthPolls(fetch.requests)).toHaveLength(2);
    expect(screen.queryByText('routes shown')).not.toBeInTheDocument();
    await advance(2000);
    expect(screen.getByText('routes shown')).toBeInTheDocument();
    expect(healthPolls(fetch.requests)[0].url).toBe('http://127.0.0.1:17493/health');

    // Polling stopped with the passing answer.
    await advance(10_000);
    expect(healthPolls(fetch.requests)).toHaveLength(3);

    // A server this page did not start is left running on close.
    expect(window.__quillmarServerStartedByApp).toBe(false);
    await act(async () => bridge.fire('window-close-requested'));
    await advance(0);
    expect(bridge.commandNames()).not.toContain('stop_server');
    expect(bridge.emitted.map((e) => e.event)).toEqual(['window-close-allowed']);
  });

  it('gives up after 120 s with the fixed text, and Retry reloads the page', async () => {
    const fetch = fakeFetch({ '/health': () => json({ detail: 'nope' }, 503, 'Service Unavailable') });
    vi.stubGlobal('fetch', fetch.fn);
    const bridge = new FakeBridge().on('start_server', () => Promise.reject(PORT_TEXT));
    const { reload } = renderBoot(bridge);
    await advance(0);

    await advance(119_999);
    expect(screen.queryByText(POLL_TIMEOUT_MESSAGE)).not.toBeInTheDocument();
    await advance(1);
    expect(screen.getByText('Server startup failed')).toBeInTheDocument();
    expect(screen.getByText(POLL_TIMEOUT_MESSAGE)).toBeInTheDocument();
    const polls = healthPolls(fetch.requests).length;
    expect(polls).toBeGreaterThanOrEqual(59);
    await advance(10_000);
    expect(healthPolls(fetch.requests)).toHaveLength(polls);

    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(reload).toHaveBeenCalledTimes(1);
  });
});

describe('boot in a plain browser', () => {
  it('skips every native step and shows the routes at once', () => {
    useServerStore.setState({ serverUrl: 'http://127.0.0.1:4555' });
    renderBoot(null);
    expect(screen.getByText('routes shown')).toBeInTheDocument();
    expect(useServerStore.getState().serverUrl).toBe('http://127.0.0.1:4555');
  });

  it("replaces a stored address of the bundled server's fixed port by the page's own default before the routes ask", () => {
    useServerStore.setState({ serverUrl: 'http://localhost:17493' });
    const seenByRoutes: string[] = [];
    function Routes() {
      useEffect(() => {
        seenByRoutes.push(apiClient.getBaseUrl());
      }, []);
      return <div>routes shown</div>;
    }
    render(
      <QueryClientProvider client={createQueryClient()}>
        <PlatformProvider platform={createBrowserPlatform()}>
          <AppBoot>
            <Routes />
          </AppBoot>
        </PlatformProvider>
      </QueryClientProvider>,
    );
    // jsdom pages are served from http://localhost:3000, which becomes the default.
    expect(seenByRoutes).toEqual([window.location.origin]);
    expect(useServerStore.getState().serverUrl).toBe(window.location.origin);
  });
});

describe('isPortInUseError', () => {
  it.each([
    [PORT_TEXT, true],
    ['listen EADDRINUSE: 127.0.0.1:17493', true],
    ['address already in use', true],
    ['No support for this platform', true], // "port" inside another word still counts
    ['please report this', true],
    ['Failed to spawn: No such file or directory', false],
    ['PORT busy', false], // case-sensitive
    [new Error('Port is taken'), false],
    [new Error('port is taken'), true],
  ])('%s → %s', (error, expected) => {
    expect(isPortInUseError(error)).toBe(expected);
  });
});

describe('isBackendHealth', () => {
  it.each([
    [{ status: 'healthy', model_loaded: false, gpu_available: false }, true],
    [{ status: 'healthy', model_loaded: true, gpu_available: true, extra: 1 }, true],
    [{ status: 'healthy', model_loaded: false }, false],
    [{ status: 'healthy', model_loaded: null, gpu_available: false }, false],
    [{ status: 'ok', model_loaded: false, gpu_available: false }, false],
    [null, false],
    ['healthy', false],
  ])('%j → %s', (answer, expected) => {
    expect(isBackendHealth(answer)).toBe(expected);
  });
});
