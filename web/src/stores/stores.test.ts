import { QueryClient } from '@tanstack/react-query';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { invalidateOnServerChange } from '@/lib/query/queryClient';

beforeEach(() => {
  localStorage.clear();
  vi.resetModules();
  document.documentElement.classList.remove('dark');
});

const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? 'null');

describe('UI store persistence', () => {
  it('writes only the chosen voice and the theme, in a version 0 envelope', async () => {
    const { useUIStore } = await import('./uiStore');
    useUIStore.getState().setSelectedProfileId('p1');
    useUIStore.getState().setProfileDialogOpen(true);
    useUIStore.getState().setSelectedEngine('kokoro');
    expect(stored('quillmar-ui')).toEqual({ state: { selectedProfileId: 'p1', theme: 'system' }, version: 0 });
  });

  it('lays a stored envelope over the defaults and applies the stored theme', async () => {
    localStorage.setItem('quillmar-ui', JSON.stringify({ state: { selectedProfileId: 'p9', theme: 'dark' }, version: 0 }));
    const { useUIStore } = await import('./uiStore');
    const s = useUIStore.getState();
    expect(s.selectedProfileId).toBe('p9');
    expect(s.theme).toBe('dark');
    expect(s.selectedEngine).toBe('qwen');
    expect(s.profileDialogOpen).toBe(false);
    expect(s.sidebarOpen).toBe(true);
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });

  it('applies a newly chosen theme at once', async () => {
    const { useUIStore } = await import('./uiStore');
    useUIStore.getState().setTheme('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    useUIStore.getState().setTheme('light');
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });
});

describe('server store persistence', () => {
  it('writes every field in a version 0 envelope', async () => {
    const { useServerStore } = await import('./serverStore');
    useServerStore.getState().setKeepServerRunningOnClose(true);
    expect(stored('quillmar-server')).toEqual({
      state: {
        serverUrl: window.location.origin,
        isConnected: false,
        mode: 'local',
        keepServerRunningOnClose: true,
        customModelsDir: null,
      },
      version: 0,
    });
  });

  it('keeps a stored address and fills missing fields with defaults', async () => {
    localStorage.setItem(
      'quillmar-server',
      JSON.stringify({ state: { serverUrl: 'http://127.0.0.1:5000', mode: 'remote' }, version: 0 }),
    );
    const { useServerStore } = await import('./serverStore');
    expect(useServerStore.getState()).toMatchObject({
      serverUrl: 'http://127.0.0.1:5000',
      mode: 'remote',
      keepServerRunningOnClose: false,
      customModelsDir: null,
    });
  });

  it('refetches every cached query only when the address really changes', async () => {
    const { useServerStore } = await import('./serverStore');
    const { invalidateOnServerChange: hook } = await import('@/lib/query/queryClient');
    const client = new QueryClient();
    const spy = vi.spyOn(client, 'invalidateQueries');
    const stop = hook(client);
    useServerStore.getState().setServerUrl('http://127.0.0.1:1');
    useServerStore.getState().setServerUrl('http://127.0.0.1:1');
    useServerStore.getState().setServerUrl('http://127.0.0.1:2');
    expect(spy).toHaveBeenCalledTimes(2);
    expect(spy).toHaveBeenCalledWith();
    stop();
    expect(invalidateOnServerChange).toBeTypeOf('function');
  });
});

describe('server address rules', () => {
  it.each([
    ['http://localhost:17493/', true],
    ['http://127.0.0.1:17493', true],
    ['http://[::1]:17493', true],
    ['http://127.0.0.1:8000', false],
    ['http://192.0.2.1:17493', false],
    ['not a url', false],
    ['', false],
  ])('isLoopbackQuillmarServerUrl(%j) → %s', async (url, expected) => {
    const { isLoopbackQuillmarServerUrl } = await import('./serverStore');
    expect(isLoopbackQuillmarServerUrl(url)).toBe(expected);
  });

  it('defaults to the loopback address on a page that is not served over http(s)', async () => {
    const { getDefaultServerUrl } = await import('./serverStore');
    const original = window.location;
    vi.stubGlobal('location', { protocol: 'quillmar:', origin: 'quillmar://localhost', hostname: 'localhost' });
    try {
      expect(getDefaultServerUrl()).toBe('http://127.0.0.1:17493');
    } finally {
      vi.stubGlobal('location', original);
    }
    expect(getDefaultServerUrl()).toBe(window.location.origin);
  });
});
