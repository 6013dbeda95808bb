import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createNativePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { FakeBridge, fakeFetch, json } from '@/test/fakeBridge';
import { installFakeEventSource } from '@/test/fakeEventSource';
import { GpuSettings } from './GpuSettings';

function mount(health: Record<string, unknown>, cuda: Record<string, unknown>, extra: Parameters<typeof fakeFetch>[0] = {}) {
  const Fake = installFakeEventSource();
  const fetch = fakeFetch({
    '/health': () => json({ status: 'healthy', model_loaded: false, ...health }),
    '/backend/cuda-status': () => json(cuda),
    ...extra,
  });
  vi.stubGlobal('fetch', fetch.fn);
  const bridge = new FakeBridge();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <PlatformProvider platform={createNativePlatform(bridge)}>
        <GpuSettings />
      </PlatformProvider>
    </QueryClientProvider>,
  );
  return { Fake, fetch, bridge };
}

beforeEach(() => useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' }));
afterEach(() => vi.unstubAllGlobals());

describe('GPU section', () => {
  it('with the CUDA build running only the switch back to CPU is offered', async () => {
    mount({ gpu_available: true, gpu_type: 'CUDA (NVIDIA GeForce RTX 4090)', backend_variant: 'cuda', vram_used_mb: 512.4 }, { available: true });
    expect(await screen.findByText('NVIDIA GeForce RTX 4090')).toBeInTheDocument();
    expect(screen.getByText('CUDA | CUDA | 512 MB VRAM')).toBeInTheDocument();
    await screen.findByText('Switch to CPU backend');
    expect(screen.queryByText('Download CUDA backend')).not.toBeInTheDocument();
    expect(screen.queryByText('Switch to CUDA backend')).not.toBeInTheDocument();
    expect(screen.queryByText('Remove CUDA backend')).not.toBeInTheDocument();
  });

  it('an Apple GPU hides the CUDA section', async () => {
    mount({ gpu_available: true, gpu_type: 'MPS' }, {});
    await screen.findByText('Active');
    expect(screen.queryByText('CUDA Backend')).not.toBeInTheDocument();
  });

  it('a download already on disk is no error; a running one shows its stream until it fails', async () => {
    let cuda = { available: false, downloading: false };
    const { Fake } = mount({ gpu_available: false }, {}, {
      '/backend/cuda-status': () => json(cuda),
      '/backend/download-cuda': () => json({ detail: 'CUDA backend already downloaded' }, 400),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Download' }));
    await waitFor(() => expect(screen.queryByTestId('gpu-error')).not.toBeInTheDocument());

    cuda = { available: false, downloading: true };
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await waitFor(() => expect(Fake.byUrl('/backend/cuda-progress')).toBeTruthy());
    act(() => Fake.byUrl('/backend/cuda-progress').emit({ current: 1536, total: 3072, progress: 50, status: 'downloading' }));
    expect(screen.getByTestId('cuda-progress')).toHaveTextContent('Downloading…1.5 KB / 3.0 KB');
    cuda = { available: false, downloading: false };
    act(() => Fake.byUrl('/backend/cuda-progress').emit({ current: 0, total: 0, progress: 0, status: 'error', error: 'checksum mismatch' }));
    expect(await screen.findByTestId('gpu-error')).toHaveTextContent('checksum mismatch');
    expect(Fake.open()).toHaveLength(0);
  });

  it('offers nothing when the backend says no GPU build exists, and says so', async () => {
    mount({ gpu_available: false }, { available: false, downloading: false, build_available: false });
    expect(await screen.findByTestId('gpu-no-build')).toBeInTheDocument();
    expect(screen.getByText('No GPU build for this system')).toBeInTheDocument();
    expect(screen.queryByRole('button')).not.toBeInTheDocument();
    expect(screen.queryByText(/download an optional CUDA backend/)).not.toBeInTheDocument();
  });
});
