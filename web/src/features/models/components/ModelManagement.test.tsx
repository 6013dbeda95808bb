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
}

function mount(backend: Backend, bridge = new FakeBridge()) {
  const Fake = installFakeEventSource();
  const fetch = fakeFetch({
    '/models/status': () => json({ models: backend.models }),
    '/tasks/active': () => json({ downloads: backend.downloads, generations: [] }),
    '/models/cache-dir': () => json({ path: '/home/u/models' }),
    '/models/download': () => json({ message: 'started' }),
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
