import { QueryClientProvider } from '@tanstack/react-query';
import { act, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform } from '@/platform';
import { useGenerationStore } from '@/stores/generationStore';
import { useServerStore } from '@/stores/serverStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { StoryContent } from './StoryContent';

beforeEach(() => {
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  useGenerationStore.setState({ pendingGenerationIds: new Set() });
  vi.stubGlobal('fetch', fakeFetch({ '/history': () => json({ items: [], total: 0 }) }).fn);
});
afterEach(() => vi.unstubAllGlobals());

describe('story header', () => {
  it('shows how many generations are running while any is, and drops the badge when the last ends', async () => {
    render(
      <PlatformProvider platform={createBrowserPlatform()}>
        <QueryClientProvider client={createQueryClient()}>
          <MemoryRouter>
            <StoryContent
              storyId="s1"
              isLoading={false}
              story={{ id: 's1', name: 'Morning', item_count: 0, updated_at: new Date().toISOString(), items: [] }}
            />
          </MemoryRouter>
        </QueryClientProvider>
      </PlatformProvider>,
    );
    expect(screen.getByRole('heading', { name: 'Morning' })).toBeInTheDocument();
    expect(screen.queryByText(/^Generating/)).not.toBeInTheDocument();

    act(() => {
      useGenerationStore.getState().addPendingGeneration('g1');
      useGenerationStore.getState().addPendingGeneration('g2');
    });
    expect(await screen.findByRole('link', { name: 'Generating 2 audios' })).toHaveAttribute('href', '/');

    act(() => useGenerationStore.getState().removePendingGeneration('g1'));
    expect(await screen.findByRole('link', { name: 'Generating 1 audio' })).toBeInTheDocument();

    // The badge fades out and is then gone from the page.
    act(() => useGenerationStore.getState().removePendingGeneration('g2'));
    await waitFor(() => expect(screen.queryByText(/^Generating/)).not.toBeInTheDocument());
  });
});
