import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/components/ui/toaster';
import { resetToastsForTest } from '@/hooks/use-toast';
import '@/lib/i18n';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createNativePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { FakeBridge, fakeFetch, json } from '@/test/fakeBridge';
import { installFakeEventSource } from '@/test/fakeEventSource';
import { ModelManagement } from './ModelManagement';

const URL0 = 'http://127.0.0.1:17493';
const model = (name: string, over: Record<string, unknown> = {}) => ({
  model_name: name,
  display_name: name.toUpperCase(),
  downloaded: false,
  downloading: false,
  loaded: false,
  ...over,
});

interface Backend {
  models: ReturnType<typeof model>[];
  downloads: Record<string, unknown>[];
  moved?: number;
  failCancel?: boolean;
  /** What the server does as a download request arrives. */
  onDownload?: () => void;
  /** The text the server refuses a download request with. */
  refuseDownload?: string;
}

function mount(backend: Backend, bridge = new FakeBridge()) {
  const Fake = installFakeEventSource();
  const fetch = fakeFetch({
    '/models/status': () => json({ models: backend.models }),
    '/tasks/active': () => json({ downloads: backend.downloads, generations: [] }),
    '/models/cache-dir': () => json({ path: '/home/u/models' }),
    '/models/download': () => {
      if (backend.refuseDownload) return json({ detail: backend.refuseDownload }, 409);
      backend.onDownload?.();
      return json({ message: 'started' });
    },
    '/models/download/cancel': () => (backend.failCancel ? json({ detail: 'nope' }, 500) : json({ message: 'cancelled' })),
    '/models/migrate': () => json({ moved: backend.moved ?? 2 }),
  });
  vi.stubGlobal('fetch', fetch.fn);
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <PlatformProvider platform={createNativePlatform(bridge)}>
        <ModelManagement />
        <Toaster />
      </PlatformProvider>
    </QueryClientProvider>,
  );
  return { fetch, Fake, bridge, client };
}

beforeEach(() => {
  resetToastsForTest();
  useServerStore.setState({ serverUrl: URL0, customModelsDir: null });
});
afterEach(() => vi.unstubAllGlobals());

describe('models page', () => {
  it('a download followed to its failure becomes a problem and opens the panel', async () => {
    const { Fake, fetch } = mount({ models: [model('whisper-base'), model('odd-one')], downloads: [] });
    fireEvent.click(await screen.findByTestId('model-row-whisper-base'));
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await waitFor(() => expect(Fake.byUrl('/models/progress/whisper-base')).toBeTruthy());
    expect(fetch.requests.some((r) => r.url.endsWith('/models/download') && r.method === 'POST')).toBe(true);
    expect(screen.queryByTestId('model-row-odd-one')).not.toBeInTheDocument();

    act(() => Fake.byUrl('/models/progress/whisper-base').emit({ current: 0, total: 0, progress: 0, status: 'error', error: 'disk full' }));
    const panel = await screen.findByTestId('problems-panel');
    expect(panel).toHaveTextContent('[error] whisper-base: disk full');
    expect(within(panel).getByRole('button', { name: /Problems/, hidden: true })).toHaveAttribute('aria-expanded', 'true');
    expect(screen.getByRole('button', { name: 'Retry Download' })).toBeInTheDocument();
  });

  it('a cancel that the server refuses puts the problem back', async () => {
    const failed = { model_name: 'whisper-base', status: 'error', error: 'timeout', started_at: '2026-01-01T10:00:00Z' };
    mount({ models: [model('whisper-base')], downloads: [failed], failCancel: true });
    await screen.findByTestId('problems-panel');
    fireEvent.click(screen.getByTestId('model-row-whisper-base'));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await screen.findByText('Could not cancel the download task.');
    expect(screen.getByTestId('problems-panel')).toHaveTextContent('Problems1');
  });

  it('a cancelled failure leaves the problems until the model is downloaded again', async () => {
    const failed = { model_name: 'whisper-base', status: 'error', error: 'timeout', started_at: '2026-01-01T10:00:00Z' };
    mount({ models: [model('whisper-base')], downloads: [failed] });
    await screen.findByTestId('problems-panel');
    fireEvent.click(screen.getByTestId('model-row-whisper-base'));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByTestId('problems-panel')).not.toBeInTheDocument());
  });
  it("the delete button's tooltip is the page's own and gives way to the confirmation", async () => {
    mount({ models: [model('kokoro', { downloaded: true, size_mb: 300 }), model('whisper-base', { downloaded: true, loaded: true })], downloads: [] });
    fireEvent.click(await screen.findByTestId('model-row-whisper-base'));
    // A loaded model cannot be deleted; its tooltip says why.
    fireEvent.focus(screen.getByTestId('delete-model-trigger'));
    expect(await screen.findByRole('tooltip')).toHaveTextContent('Unload model before deleting');
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));

    fireEvent.click(await screen.findByTestId('model-row-kokoro'));
    const remove = await screen.findByRole('button', { name: 'Delete Model' });
    fireEvent.focus(remove);
    expect(await screen.findByRole('tooltip')).toHaveTextContent('Delete Model');
    fireEvent.pointerDown(remove);
    fireEvent.click(remove);
    expect(await screen.findByRole('alertdialog')).toHaveTextContent('Are you sure you want to delete KOKORO?');
    await waitFor(() => expect(screen.queryByRole('tooltip')).not.toBeInTheDocument());
  });
});

describe('a failed download tried again', () => {
  const KOKORO = 'kokoro';
  const MB = 1024 * 1024;
  const STARTED = '2026-01-01T10:00:00Z';
  const running = (current: number, filename?: string) => ({
    model_name: KOKORO,
    status: 'downloading',
    current,
    total: 11.1 * MB,
    progress: (current / (11.1 * MB)) * 100,
    filename,
    started_at: STARTED,
  });
  const DISK_FULL = 'Writing espeak-ng-data/be_dict failed (disk full?)';
  const row = () => screen.getByTestId(`model-row-${KOKORO}`);
  const dialog = () => screen.getByRole('dialog');
  const toastText = () => screen.getByTestId('toaster').textContent ?? '';

  /** What a user sees of the model: its row, the detail dialog's actions and error box, the problems panel. */
  function seen() {
    const problems = screen.queryByTestId('problems-panel');
    return {
      rowFailed: within(row()).queryByText('Error') !== null,
      rowProgress: row().querySelector('[role=progressbar]') !== null,
      rowSize: within(row()).queryByText('11.6 MB') !== null,
      dialogFailed: within(dialog()).queryByText('Error') !== null,
      retry: within(dialog()).queryByRole('button', { name: 'Retry Download' }) !== null,
      dialogProgress: within(dialog()).queryByRole('progressbar') !== null,
      deleteButton: within(dialog()).queryByRole('button', { name: 'Delete Model' }) !== null,
      problems: problems?.textContent ?? null,
    };
  }
  const failedView = { rowFailed: true, rowProgress: false, dialogFailed: true, retry: true, dialogProgress: false };
  const runningView = { rowFailed: false, rowProgress: true, dialogFailed: false, retry: false, dialogProgress: true, problems: null };
  const downloadedView = {
    rowFailed: false,
    rowProgress: false,
    rowSize: true,
    dialogFailed: false,
    retry: false,
    dialogProgress: false,
    deleteButton: true,
    problems: null,
  };

  const stream = (Fake: ReturnType<typeof installFakeEventSource>) => Fake.byUrl(`/models/progress/${KOKORO}`);

  /** The server's side moves with what the stream says, as the backend's task list and status do. */
  function progress(backend: Backend, Fake: ReturnType<typeof installFakeEventSource>, current: number, filename: string) {
    backend.downloads = [running(current, filename)];
    act(() => stream(Fake).emit({ ...running(current, filename), status: 'downloading' }));
  }
  async function fail(backend: Backend, Fake: ReturnType<typeof installFakeEventSource>, error: string) {
    backend.downloads = [{ model_name: KOKORO, status: 'error', error, started_at: STARTED }];
    act(() => stream(Fake).emit({ current: 0, total: 0, progress: 0, status: 'error', error }));
    await waitFor(() => expect(seen()).toMatchObject({ ...failedView, problems: expect.stringContaining(`[error] ${KOKORO}: ${error}`) }));
    expect(seen().problems).toContain('Problems1');
    expect(within(dialog()).getByText(error)).toBeInTheDocument();
    expect(toastText()).toContain('Download failed. See Problems panel for details.');
  }
  function complete(backend: Backend, Fake: ReturnType<typeof installFakeEventSource>) {
    backend.downloads = [];
    backend.models = [model(KOKORO, { downloaded: true, size_mb: 11.6 })];
    act(() => stream(Fake).emit({ current: 1, total: 1, progress: 100, status: 'complete' }));
  }
  async function retry(Fake: ReturnType<typeof installFakeEventSource>) {
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Retry Download' }));
    await waitFor(() => expect(stream(Fake)).toBeTruthy());
  }

  /** The page with the model's dialog open, after a download that got 6 % far and failed on a full disk. */
  async function failedOnce(backend: Backend) {
    const page = mount(backend);
    backend.onDownload = () => {
      backend.downloads = [running(0)];
    };
    fireEvent.click(await screen.findByTestId(`model-row-${KOKORO}`));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Download' }));
    await waitFor(() => expect(stream(page.Fake)).toBeTruthy());
    progress(backend, page.Fake, 704 * 1024, 'ba_dict');
    expect(toastText()).toContain('704.0 KB / 11.1 MB (6.2%)');
    await fail(backend, page.Fake, DISK_FULL);
    return page;
  }

  it('drops the old failure as it starts, shows the new download, and ends downloaded or with the new failure', async () => {
    const backend: Backend = { models: [model(KOKORO)], downloads: [] };
    const { Fake } = await failedOnce(backend);

    // The row, the dialog and the panel follow the new download; so does the toast, from its start.
    await retry(Fake);
    expect(toastText()).toContain('Connecting to download...');
    expect(toastText()).not.toContain('6.2%');
    progress(backend, Fake, 2 * MB, 'cmn_dict');
    await waitFor(() => expect(seen()).toMatchObject(runningView));
    // The row and the dialog read the task list, polled while a download runs.
    expect(await within(row()).findByText('2.0 MB / 11.1 MB (18%)', {}, { timeout: 3000 })).toBeInTheDocument();
    expect(within(dialog()).getByText('2.0 MB / 11.1 MB (18.0%)')).toBeInTheDocument();
    expect(within(dialog()).queryByText(DISK_FULL)).not.toBeInTheDocument();
    expect(toastText()).toContain('2.0 MB / 11.1 MB (18.0%)');

    // It fails again, with another text: that one is shown, once.
    await fail(backend, Fake, 'Cannot write espeak-ng-data/fr_dict');
    expect(seen().problems).not.toContain('be_dict');

    // Then one that works: everything ends on the model downloaded.
    await retry(Fake);
    progress(backend, Fake, 5 * MB, 'en_dict');
    await waitFor(() => expect(seen()).toMatchObject(runningView));
    complete(backend, Fake);
    expect(toastText()).toContain('Download complete');
    await waitFor(() => expect(seen()).toEqual(downloadedView));
    expect(within(dialog()).getByText('11.6 MB on disk')).toBeInTheDocument();
  });

  it('a retry that is over before its progress stream opens still ends in "Download complete"', async () => {
    const backend: Backend = { models: [model(KOKORO)], downloads: [] };
    const { Fake } = await failedOnce(backend);
    // A small model copies in a moment: the stream's first word is that the model is on disk.
    backend.onDownload = () => {
      backend.downloads = [];
      backend.models = [model(KOKORO, { downloaded: true, size_mb: 11.6 })];
    };
    await retry(Fake);
    complete(backend, Fake);
    expect(toastText()).toContain('Download complete');
    await waitFor(() => expect(seen()).toEqual(downloadedView));
  });

  it('a retry the server refuses keeps the failure, and the next one that starts clears it', async () => {
    const backend: Backend = { models: [model(KOKORO)], downloads: [] };
    const { Fake, fetch } = await failedOnce(backend);
    backend.refuseDownload = 'The models folder is being moved; try again when it is done';
    const before = Fake.instances.length;
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Retry Download' }));
    await waitFor(() => expect(toastText()).toContain('The models folder is being moved'));
    expect(toastText()).toContain('Download failed');
    expect(Fake.instances).toHaveLength(before);
    expect(seen()).toMatchObject(failedView);
    expect(seen().problems).toContain(`[error] ${KOKORO}: ${DISK_FULL}`);

    backend.refuseDownload = undefined;
    await retry(Fake);
    expect(fetch.requests.filter((r) => r.url.endsWith('/models/download'))).toHaveLength(3);
    progress(backend, Fake, MB, 'de_dict');
    await waitFor(() => expect(seen()).toMatchObject(runningView));
    complete(backend, Fake);
    await waitFor(() => expect(seen()).toEqual(downloadedView));
  });
});

describe('models folder', () => {
  it('nothing to move: says so, opens no stream and restarts nothing', async () => {
    const bridge = new FakeBridge().on('plugin:dialog|open', () => '/mnt/big');
    const { Fake } = mount({ models: [model('kokoro', { downloaded: true })], downloads: [], moved: 0 }, bridge);
    await screen.findByTestId('storage-bar');
    await pickAndConfirm(bridge);
    await screen.findByText('No models to migrate');
    expect(Fake.instances).toHaveLength(0);
    expect(bridge.commandNames()).not.toContain('restart_server');
    expect(useServerStore.getState().customModelsDir).toBeNull();
  });

  it('moves, restarts the backend on the new folder and keeps it', async () => {
    const bridge = new FakeBridge().on('restart_server', () => URL0);
    const { Fake } = mount({ models: [model('kokoro', { downloaded: true })], downloads: [] }, bridge);
    await screen.findByTestId('storage-bar');
    await pickAndConfirm(bridge);
    await waitFor(() => expect(Fake.byUrl('/models/migrate/progress')).toBeTruthy());
    act(() => Fake.byUrl('/models/migrate/progress').emit({ current: 5, total: 10, progress: 50, status: 'downloading', filename: 'voice.bin' }));
    expect(screen.getByTestId('migration-overlay')).toHaveTextContent('voice.bin');
    act(() => Fake.byUrl('/models/migrate/progress').emit({ current: 10, total: 10, progress: 100, status: 'complete' }));
    await screen.findByText('Models moved successfully');
    expect(bridge.calls.find((c) => c.cmd === 'restart_server')?.args).toEqual({ modelsDir: '/mnt/big' });
    expect(useServerStore.getState().customModelsDir).toBe('/mnt/big');
    expect(screen.queryByTestId('migration-overlay')).not.toBeInTheDocument();
  });

  it('a dropped stream fails the move and keeps the old folder', async () => {
    const bridge = new FakeBridge();
    const { Fake } = mount({ models: [model('kokoro', { downloaded: true })], downloads: [] }, bridge);
    await screen.findByTestId('storage-bar');
    await pickAndConfirm(bridge);
    await waitFor(() => expect(Fake.byUrl('/models/migrate/progress')).toBeTruthy());
    act(() => Fake.byUrl('/models/migrate/progress').fail());
    await screen.findByText('Lost connection during migration');
    expect(useServerStore.getState().customModelsDir).toBeNull();
    expect(bridge.commandNames()).not.toContain('restart_server');
  });

  it('a failed restart after a reset to the default folder is shown, not hidden behind success', async () => {
    useServerStore.setState({ customModelsDir: '/mnt/big' });
    const bridge = new FakeBridge().on('restart_server', () => {
      throw new Error('Failed to spawn: no such file');
    });
    mount({ models: [], downloads: [] }, bridge);
    await screen.findByTestId('storage-bar');
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    await screen.findByText('Server restart failed');
    expect(screen.getByText('Failed to spawn: no such file')).toBeInTheDocument();
    expect(bridge.calls.find((c) => c.cmd === 'restart_server')?.args).toEqual({ modelsDir: '' });
    expect(useServerStore.getState().customModelsDir).toBeNull();
  });
});

async function pickAndConfirm(bridge: FakeBridge) {
  bridge.on('plugin:dialog|open', () => '/mnt/big');
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Change' })));
  fireEvent.click(await screen.findByRole('button', { name: 'Move Models' }));
}
