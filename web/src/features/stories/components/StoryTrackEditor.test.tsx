import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/components/ui/toaster';
import { resetToastsForTest } from '@/hooks/use-toast';
import '@/lib/i18n';
import type { StoryItem } from '@/lib/api/types';
import { createQueryClient } from '@/lib/query/queryClient';
import { queryKeys } from '@/lib/query/keys';
import { useServerStore } from '@/stores/serverStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { useStoryStore } from '../stores/storyStore';
import { StoryTrackEditor } from './StoryTrackEditor';

const clip = (over: Partial<StoryItem>): StoryItem => ({
  id: 'a',
  generation_id: 'ga',
  version_id: null,
  start_time_ms: 0,
  track: 0,
  volume: 1,
  duration: 2,
  profile_id: 'p',
  profile_name: 'Anna',
  language: 'en',
  text: 'Hello',
  engine: 'qwen',
  versions: [{ id: 'va', label: 'Original', is_default: true, effects_chain: [] }],
  ...over,
});

const items = [
  clip({}),
  clip({
    id: 'b',
    generation_id: 'gb',
    start_time_ms: 3000,
    track: 1,
    duration: 1,
    volume: 1.5,
    profile_name: 'Bob',
    versions: [
      { id: 'v1', label: 'Original', is_default: true, effects_chain: [] },
      { id: 'v2', label: 'Echo hall', is_default: false, effects_chain: [{ type: 'reverb', enabled: true, params: {} }] },
    ],
  }),
];

function setup() {
  const ok = () => json({});
  const fetch = fakeFetch({
    '/stories/s/items/a/split': ok,
    '/stories/s/items/a': ok,
    '/stories/s/items/a/duplicate': ok,
    '/stories/s/items/b/version': ok,
  });
  vi.stubGlobal('fetch', fetch.fn);
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <input aria-label="Somewhere else" />
      <StoryTrackEditor storyId="s" items={items} />
      <Toaster />
    </QueryClientProvider>,
  );
  const sent = () => fetch.requests.filter((r) => !new URL(r.url).pathname.startsWith('/audio'));
  return { client, sent };
}

const key = (k: string, init: KeyboardEventInit = {}, target: Element = document.body) =>
  act(() => {
    fireEvent.keyDown(target, { key: k, ...init });
  });
const select = (name: string) => fireEvent.click(screen.getByRole('button', { name, pressed: false }));

beforeEach(() => {
  resetToastsForTest();
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  useStoryStore.setState({ selectedClipId: null, playbackStoryId: null, isPlaying: false, currentTimeMs: 0 });
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => vi.unstubAllGlobals());

describe('story track editor', () => {
  it('makes its story the active one and lays the clips on the tracks 1, 0, −1', () => {
    setup();
    expect(useStoryStore.getState()).toMatchObject({ playbackStoryId: 's', totalDurationMs: 4000 });
    expect(screen.getAllByTestId('track-row').map((r) => r.dataset.track)).toEqual(['1', '0', '-1']);
    expect(screen.getByRole('button', { name: 'Bob' }).style.top).toBe('2px');
    expect(screen.getByRole('button', { name: 'Anna' }).style.top).toBe('50px');
    expect(screen.getByTestId('editor-time')).toHaveTextContent('0:00 / 0:10');
  });

  it('splits only with the playhead inside the clip, and never from Ctrl+S or a text field', async () => {
    const { sent } = setup();
    select('Anna');
    key('s');
    expect(await screen.findByText('Invalid split point')).toBeInTheDocument();
    expect(screen.getByText('Playhead must be within the selected clip')).toBeInTheDocument();

    act(() => useStoryStore.getState().seek(1250));
    key('s', { ctrlKey: true });
    key('s', {}, screen.getByRole('textbox', { name: 'Somewhere else' }));
    key('Backspace', {}, screen.getByRole('textbox', { name: 'Somewhere else' }));
    expect(sent()).toHaveLength(0);

    key('S');
    await vi.waitFor(() => expect(useStoryStore.getState().selectedClipId).toBeNull());
    expect(sent()).toHaveLength(1);
    expect(sent()[0].method).toBe('POST');
    expect(await sent()[0].json()).toEqual({ split_time_ms: 1250 });
  });

  it('Ctrl+D duplicates and keeps the selection; Backspace deletes without asking; Escape clears', async () => {
    const { sent, client } = setup();
    const story = client.getQueryCache().build(client, { queryKey: queryKeys.story('s') });
    select('Anna');
    key('d', { ctrlKey: true });
    await vi.waitFor(() => expect(sent()).toHaveLength(1));
    expect(new URL(sent()[0].url).pathname).toBe('/stories/s/items/a/duplicate');
    await vi.waitFor(() => expect(story.state.isInvalidated).toBe(true));
    expect(useStoryStore.getState().selectedClipId).toBe('a');

    key('Backspace');
    await vi.waitFor(() => expect(useStoryStore.getState().selectedClipId).toBeNull());
    expect(sent()[1].method).toBe('DELETE');

    select('Anna');
    key('Escape');
    expect(useStoryStore.getState().selectedClipId).toBeNull();
    key('Delete');
    expect(sent()).toHaveLength(2);
  });

  it('shows the take menu only for a generation with several takes, on the default take when none is chosen', async () => {
    const { sent } = setup();
    select('Anna');
    expect(screen.queryByTitle('Change version/take')).not.toBeInTheDocument();
    expect(screen.getByTitle('Volume — 100%')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Regenerate clip' })).toBeInTheDocument();

    select('Bob');
    expect(screen.getByTitle('Volume — 150%')).toBeInTheDocument();
    const take = screen.getByTitle('Change version/take');
    expect(take).toHaveTextContent('Original');
    fireEvent.pointerDown(take, { button: 0, pointerType: 'mouse' });
    const menu = await screen.findByRole('menu');
    expect(within(menu).getByRole('menuitem', { name: /Echo hall/ })).toHaveTextContent('1 fx');
    fireEvent.click(within(menu).getByRole('menuitem', { name: /Echo hall/ }));
    await vi.waitFor(() => expect(sent()).toHaveLength(1));
    expect(await sent()[0].json()).toEqual({ version_id: 'v2' });
  });

  it('hides regenerate for imported audio and draws nothing for a story without clips', () => {
    const imported = [clip({ engine: 'import', text: 'field-recording' })];
    vi.stubGlobal('fetch', fakeFetch({}).fn);
    const client = createQueryClient();
    const { rerender } = render(
      <QueryClientProvider client={client}>
        <StoryTrackEditor storyId="s2" items={imported} />
      </QueryClientProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'field-recording' }));
    expect(screen.queryByRole('button', { name: 'Regenerate clip' })).not.toBeInTheDocument();
    rerender(
      <QueryClientProvider client={client}>
        <StoryTrackEditor storyId="s2" items={[]} />
      </QueryClientProvider>,
    );
    expect(screen.queryByTestId('story-track-editor')).not.toBeInTheDocument();
  });
});
