import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/components/ui/toaster';
import { resetToastsForTest } from '@/hooks/use-toast';
import '@/lib/i18n';
import { createQueryClient } from '@/lib/query/queryClient';
import { useServerStore } from '@/stores/serverStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { useStoryStore } from '../stores/storyStore';
import { StoryList } from './StoryList';

const now = new Date().toISOString();
let stories: { id: string; name: string; description?: string; item_count: number; updated_at: string }[];

function setup() {
  const fetch = fakeFetch({
    '/stories': (req) => {
      if (req.method === 'POST') {
        stories = [{ id: 'new', name: 'Night Walk', item_count: 0, updated_at: now }, ...stories];
        return json({ id: 'new', name: 'Night Walk' });
      }
      return json(stories);
    },
    '/stories/s1': () => {
      stories = stories.filter((s) => s.id !== 's1');
      return json({ message: 'Story deleted' });
    },
  });
  vi.stubGlobal('fetch', fetch.fn);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <StoryList selectedHasClips={false} />
      <Toaster />
    </QueryClientProvider>,
  );
  return fetch;
}

beforeEach(() => {
  resetToastsForTest();
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  useStoryStore.setState({ selectedStoryId: null });
  stories = [
    { id: 's1', name: 'Morning', description: 'Two friends talk', item_count: 1, updated_at: now },
    { id: 's2', name: 'Evening', item_count: 3, updated_at: now },
  ];
});
afterEach(() => vi.unstubAllGlobals());

describe('story list', () => {
  it('selects the first story, labels rows and filters by name or description', async () => {
    setup();
    const first = await screen.findByRole('button', { name: /^Story Morning, 1 items, / });
    expect(first).toHaveAttribute('aria-pressed', 'true');
    expect(useStoryStore.getState().selectedStoryId).toBe('s1');
    expect(screen.getByText('3 items')).toBeInTheDocument();
    fireEvent.change(screen.getByPlaceholderText('Search stories…'), { target: { value: ' FRIENDS ' } });
    expect(screen.queryByText('Evening')).not.toBeInTheDocument();
    fireEvent.change(screen.getByPlaceholderText('Search stories…'), { target: { value: 'zebra' } });
    expect(screen.getByText('No stories match "zebra"')).toBeInTheDocument();
  });

  it('refuses a blank name, then creates the story trimmed and selects it', async () => {
    const fetch = setup();
    await screen.findByText('Morning');
    fireEvent.click(screen.getByRole('button', { name: 'New Story' }));
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    expect(await screen.findByText('Please enter a story name')).toBeInTheDocument();
    expect(fetch.requests.filter((r) => r.method === 'POST')).toHaveLength(0);

    fireEvent.change(screen.getByLabelText('Name'), { target: { value: '  Night Walk ' } });
    fireEvent.change(screen.getByLabelText('Description (optional)'), { target: { value: '  ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create' })));
    await vi.waitFor(() => expect(useStoryStore.getState().selectedStoryId).toBe('new'));
    const post = fetch.requests.find((r) => r.method === 'POST')!;
    expect(await post.json()).toEqual({ name: 'Night Walk' });
    expect(await screen.findByText('"Night Walk" has been created')).toBeInTheDocument();
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('deleting the selected story moves the selection to the first one left', async () => {
    setup();
    await screen.findByText('Morning');
    fireEvent.pointerDown(screen.getByRole('button', { name: 'Actions for Morning' }), { button: 0, pointerType: 'mouse' });
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Delete' }));
    expect(await screen.findByText('Are you sure?')).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Delete' })));
    await vi.waitFor(() => expect(useStoryStore.getState().selectedStoryId).toBe('s2'));
    expect(screen.queryByText('Morning')).not.toBeInTheDocument();
  });
});
