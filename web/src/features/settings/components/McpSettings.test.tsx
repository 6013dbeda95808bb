import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import { queryKeys } from '@/lib/query/keys';
import { createQueryClient } from '@/lib/query/queryClient';
import { useServerStore } from '@/stores/serverStore';
import { createBrowserPlatform, createNativePlatform, PlatformProvider } from '@/platform';
import { FakeBridge, fakeFetch, json } from '@/test/fakeBridge';
import { McpSettings } from './McpSettings';

function mount(writeText: (text: string) => Promise<void>, bindings: unknown[] = [], bridge?: FakeBridge) {
  vi.stubGlobal('fetch', fakeFetch({ '/mcp/bindings': () => json({ items: bindings }) }).fn);
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  const client = createQueryClient();
  client.setQueryData(queryKeys.profiles(), []);
  client.setQueryData(queryKeys.captureSettings(), { default_playback_voice_id: null });
  client.setQueryData(queryKeys.mcpBindings(), { items: bindings });
  render(
    <QueryClientProvider client={client}>
      <PlatformProvider platform={bridge ? createNativePlatform(bridge) : createBrowserPlatform()}>
        <McpSettings />
      </PlatformProvider>
    </QueryClientProvider>,
  );
}

beforeEach(() => useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' }));
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('MCP tab', () => {
  it('a copied snippet says so for a second and a half; a refused copy changes nothing', async () => {
    vi.useFakeTimers();
    const copied: string[] = [];
    let refuse = false;
    mount(async (text) => {
      if (refuse) throw new Error('denied');
      copied.push(text);
    });
    const [http] = screen.getAllByRole('button', { name: 'Copy' });
    await act(async () => fireEvent.click(http));
    expect(copied[0]).toContain('"url": "http://127.0.0.1:17493/mcp"');
    expect(screen.getAllByRole('button', { name: 'Copied' })).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1499));
    expect(screen.getAllByRole('button', { name: 'Copied' })).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('button', { name: 'Copied' })).not.toBeInTheDocument();

    refuse = true;
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: 'Copy' })[2]));
    expect(screen.queryByRole('button', { name: 'Copied' })).not.toBeInTheDocument();
  });

  it('a binding without a label shows its id twice; one never seen says so; a seen one shows the exact time on hover', () => {
    mount(async () => {}, [
      { client_id: 'cursor', label: null, profile_id: null, last_seen_at: null },
      { client_id: 'claude-code', label: 'Claude', profile_id: null, last_seen_at: '2026-01-01T10:00:00Z' },
    ]);
    expect(screen.getAllByText('cursor')).toHaveLength(2);
    expect(screen.getByTestId('binding-cursor')).toHaveTextContent('cursor · never connected');
    expect(screen.getByTitle('Last seen 2026-01-01T10:00:00Z')).toHaveTextContent(/^last seen .*ago$/);
  });

  it('in the app the stdio snippet names the shim the shell found; a missing shim is said, not hidden', async () => {
    const found = new FakeBridge().on('get_mcp_shim_path', () => '/usr/lib/quillmar/quillmar-mcp');
    mount(async () => {}, [], found);
    expect(await screen.findByText(/"command": "\/usr\/lib\/quillmar\/quillmar-mcp"/)).toBeInTheDocument();
    expect(screen.queryByTestId('shim-problem')).not.toBeInTheDocument();
  });

  it('reports a shim the shell cannot find', async () => {
    const missing = new FakeBridge().on('get_mcp_shim_path', () => {
      throw new Error('/usr/lib/quillmar/quillmar-mcp: No such file or directory');
    });
    mount(async () => {}, [], missing);
    expect(await screen.findByTestId('shim-problem')).toHaveTextContent('No such file or directory');
  });
});
