import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/components/ui/toaster';
import { resetToastsForTest } from '@/hooks/use-toast';
import i18n from '@/lib/i18n';
import { queryKeys } from '@/lib/query/keys';
import { createQueryClient, invalidateOnServerChange } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform, createNativePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { FakeBridge, fakeFetch, json } from '@/test/fakeBridge';
import { useServerLogStore } from '../stores/serverLogStore';
import { GeneralSettings } from './GeneralSettings';
import { GenerationSettingsPage } from './GenerationSettingsPage';
import { LogsPage } from './LogsPage';

const URL0 = 'http://127.0.0.1:17493';
const unsubscribers: (() => void)[] = [];

function mount(ui: ReactNode, { bridge, routes = {} }: { bridge?: FakeBridge; routes?: Parameters<typeof fakeFetch>[0] } = {}) {
  const fetch = fakeFetch({ '/health': () => json({ status: 'healthy' }), ...routes });
  vi.stubGlobal('fetch', fetch.fn);
  const client = createQueryClient();
  unsubscribers.push(invalidateOnServerChange(client));
  const platform = bridge ? createNativePlatform(bridge) : createBrowserPlatform();
  render(
    <QueryClientProvider client={client}>
      <PlatformProvider platform={platform}>
        {ui}
        <Toaster />
      </PlatformProvider>
    </QueryClientProvider>,
  );
  return { fetch, client };
}

beforeEach(() => {
  resetToastsForTest();
  useServerStore.setState({ serverUrl: URL0, keepServerRunningOnClose: false, mode: 'local' });
});
afterEach(async () => {
  for (const u of unsubscribers.splice(0)) u();
  vi.unstubAllGlobals();
  await act(() => i18n.changeLanguage('en'));
});

describe('server address', () => {
  it('refuses an address without scheme, says why in the current language, and saves a fixed one', async () => {
    const { client } = mount(<GeneralSettings />);
    const field = screen.getByLabelText('Server URL');
    fireEvent.change(field, { target: { value: 'localhost:17493' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.getByRole('alert')).toHaveTextContent('http:// or https://');
    expect(useServerStore.getState().serverUrl).toBe(URL0);

    await act(() => i18n.changeLanguage('ja'));
    expect(screen.getByRole('alert')).toHaveTextContent('で始めてください');
    await act(() => i18n.changeLanguage('en'));

    client.setQueryData(queryKeys.profiles(), []);
    fireEvent.change(field, { target: { value: 'http://localhost:17493/' } });
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(useServerStore.getState().serverUrl).toBe('http://localhost:17493');
    expect(screen.getByText('Connected to http://localhost:17493')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Save' })).not.toBeInTheDocument();
    expect(client.getQueryState(queryKeys.profiles())?.isInvalidated).toBe(true);
  });

  it('Enter on the unchanged address saves again without refetching anything', async () => {
    const { client } = mount(<GeneralSettings />);
    client.setQueryData(queryKeys.profiles(), []);
    fireEvent.submit(screen.getByLabelText('Server URL'));
    expect(screen.getByText('Server URL updated')).toBeInTheDocument();
    expect(client.getQueryState(queryKeys.profiles())?.isInvalidated).toBe(false);
  });

  it.each([
    [() => json({ status: 'healthy' }), 'Online'],
    [() => json({ detail: 'down' }, 500), 'Offline'],
  ])('the badge reads the health answer', async (answer, text) => {
    mount(<GeneralSettings />, { routes: { '/health': answer } });
    expect(screen.getByTestId('connection-badge')).toHaveTextContent('Connecting');
    await waitFor(() => expect(screen.getByTestId('connection-badge')).toHaveTextContent(text), { timeout: 8000 });
  });
});

describe('keep-running and network access', () => {
  it('a refused keep-running call puts the switch back and says so', async () => {
    const bridge = new FakeBridge().on('set_keep_server_running', () => {
      throw new Error('no shell');
    });
    mount(<GeneralSettings />, { bridge });
    await act(async () => fireEvent.click(screen.getByLabelText('Keep server running when app closes')));
    await screen.findByText('Failed to update setting');
    expect(useServerStore.getState().keepServerRunningOnClose).toBe(false);
    expect(bridge.calls.find((c) => c.cmd === 'set_keep_server_running')?.args).toEqual({ keepRunning: true });
  });

  it('keep-running reaches the shell; network access only changes the stored mode', async () => {
    const bridge = new FakeBridge();
    mount(<GeneralSettings />, { bridge });
    await act(async () => fireEvent.click(screen.getByLabelText('Keep server running when app closes')));
    await screen.findByText('Server will continue running when app closes');
    expect(useServerStore.getState().keepServerRunningOnClose).toBe(true);
    const before = bridge.calls.length;
    fireEvent.click(screen.getByLabelText('Allow network access'));
    expect(useServerStore.getState().mode).toBe('remote');
    expect(screen.getByText('Network access enabled. Restart the app to apply.')).toBeInTheDocument();
    expect(bridge.calls.length).toBe(before);
  });

  it('network access is offered only inside the shell', () => {
    mount(<GeneralSettings />);
    expect(screen.queryByLabelText('Allow network access')).not.toBeInTheDocument();
    expect(screen.getByRole('link', { name: 'View the full API reference' })).toHaveAttribute('href', `${URL0}/docs`);
  });
});

describe('generation settings', () => {
  it('shows the defaults when the backend has no record, and sends one field per change', async () => {
    const puts: unknown[] = [];
    mount(<GenerationSettingsPage />, {
      routes: {
        '/settings/generation': async (req) => {
          if (req.method === 'PUT') {
            const body = await req.json();
            puts.push(body);
            return json({ max_chunk_chars: 800, crossfade_ms: 50, normalize_audio: false, autoplay_on_generate: true });
          }
          return json({ detail: 'broken' }, 500);
        },
        '/health/filesystem': () => json({ directories: [{ path: '/data/profiles' }, { path: '/data/generations' }] }),
      },
    });
    expect(screen.getByTestId('chunk-limit-value')).toHaveTextContent('800 chars');
    expect(screen.getByTestId('crossfade-value')).toHaveTextContent('50ms');
    expect(screen.getByLabelText('Normalize audio')).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByLabelText('Autoplay on generate')).toHaveAttribute('aria-checked', 'true');
    await screen.findByText('/data/generations');
    fireEvent.click(screen.getByLabelText('Normalize audio'));
    await waitFor(() => expect(puts).toEqual([{ normalize_audio: false }]));
  });

  it('the crossfade slider at 0 reads "Cut" and is sent only when released', async () => {
    const puts: unknown[] = [];
    mount(<GenerationSettingsPage />, {
      routes: {
        '/settings/generation': async (req) => {
          if (req.method === 'PUT') puts.push(await req.json());
          return json({ max_chunk_chars: 1200, crossfade_ms: 10, normalize_audio: true, autoplay_on_generate: false });
        },
      },
    });
    await screen.findByText('1200 chars');
    const thumb = screen.getAllByRole('slider')[1];
    thumb.focus();
    fireEvent.keyDown(thumb, { key: 'Home' });
    expect(screen.getByTestId('crossfade-value')).toHaveTextContent('Cut');
    await waitFor(() => expect(puts).toEqual([{ crossfade_ms: 0 }]));
  });
});

describe('server logs', () => {
  beforeEach(() => useServerLogStore.getState().clear());

  it('lists lines by stream, counts them, and empties on Clear', () => {
    mount(<LogsPage />);
    expect(screen.getByText('No log output yet.')).toBeInTheDocument();
    act(() => {
      useServerLogStore.getState().addEntry({ stream: 'stdout', line: 'listening on 17493' });
      useServerLogStore.getState().addEntry({ stream: 'stderr', line: 'warning: slow disk' });
    });
    expect(screen.getByTestId('log-line-count')).toHaveTextContent('2 lines');
    expect(screen.getByText('warning: slow disk').className).toContain('orange');
    expect(screen.getByText('warning: slow disk').previousSibling?.textContent).toMatch(/^\d\d:\d\d:\d\d$/);
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(screen.getByTestId('log-line-count')).toHaveTextContent('0 lines');
  });

  it('follows new lines until the user scrolls up, then offers to go back down', () => {
    mount(<LogsPage />);
    const box = screen.getByTestId('log-box');
    let scrollHeight = 1000;
    Object.defineProperty(box, 'scrollHeight', { get: () => scrollHeight, configurable: true });
    Object.defineProperty(box, 'clientHeight', { get: () => 200, configurable: true });
    const add = (line: string) => act(() => useServerLogStore.getState().addEntry({ stream: 'stdout', line }));

    add('one');
    expect(box.scrollTop).toBe(1000);
    box.scrollTop = 500;
    fireEvent.scroll(box);
    scrollHeight = 1200;
    add('two');
    expect(box.scrollTop).toBe(500);
    fireEvent.click(screen.getByRole('button', { name: 'Scroll to bottom' }));
    expect(box.scrollTop).toBe(1200);
    expect(screen.queryByRole('button', { name: 'Scroll to bottom' })).not.toBeInTheDocument();

    // Within 40 px of the bottom still counts as following.
    box.scrollTop = 1200 - 200 - 39;
    fireEvent.scroll(box);
    scrollHeight = 1400;
    add('three');
    expect(box.scrollTop).toBe(1400);
  });
});
