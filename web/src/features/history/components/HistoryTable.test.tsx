import { QueryClientProvider } from '@tanstack/react-query';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import type { Generation, Story } from '@/lib/api/types';
import { queryKeys } from '@/lib/query/keys';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform } from '@/platform';
import { nextClip, usePlayerStore } from '@/stores/playerStore';
import { useServerStore } from '@/stores/serverStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { HistoryTable } from './HistoryTable';

const gen = {
  id: 'g1',
  profile_id: 'p1',
  profile_name: 'Anna',
  text: 'Once upon a time',
  language: 'en',
  engine: 'qwen',
  duration: 8,
  status: 'completed',
  is_favorited: false,
  created_at: '2026-01-01T00:00:00Z',
} as unknown as Generation;
const story = (id: string, name: string) => ({ id, name, item_count: 2, updated_at: '2026-01-01T00:00:00Z' }) as Story;

beforeAll(() => {
  // jsdom has no layout: the list's "load more" sentinel never comes into view.
  globalThis.IntersectionObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
    takeRecords() {
      return [];
    }
  } as unknown as typeof IntersectionObserver;
});
beforeEach(() => useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' }));
afterEach(() => vi.unstubAllGlobals());

function mount(storiesAnswer: () => Response | Promise<Response>) {
  let deleted = false;
  const fetched = fakeFetch({
    '/history': () => json({ items: deleted ? [] : [gen], total: deleted ? 0 : 1 }),
    '/history/g1': (req) => {
      if (req.method !== 'DELETE') return json({ detail: 'wrong method' }, 405);
      deleted = true;
      return json({ message: 'Generation deleted', id: 'g1' });
    },
    '/stories': (req) =>
      new URL(req.url).searchParams.get('generation_id') === 'g1' ? storiesAnswer() : json({ detail: 'unexpected' }, 500),
  });
  vi.stubGlobal('fetch', fetched.fn);
  const client = createQueryClient();
  // A story screen seen earlier: its cached list must not outlive the clips the delete takes away.
  client.setQueryData(queryKeys.stories(), [story('s1', 'The Hill')]);
  render(
    <PlatformProvider platform={createBrowserPlatform()}>
      <QueryClientProvider client={client}>
        <HistoryTable />
      </QueryClientProvider>
    </PlatformProvider>,
  );
  return { client, requests: fetched.requests };
}

async function askDelete() {
  const menu = await screen.findByRole('button', { name: 'Actions' });
  fireEvent.keyDown(menu, { key: 'Enter' });
  fireEvent.click(await screen.findByRole('menuitem', { name: 'Delete' }));
  return screen.findByRole('alertdialog');
}

describe('deleting a generation that stories use', () => {
  it.each<[string, () => Response | Promise<Response>, RegExp | null, string[]]>([
    [
      'names every story that loses a clip',
      () => json([story('s1', 'The Hill'), story('s2', 'Night Train')]),
      /used in 2 stories; its clips are removed from them too/,
      ['The Hill', 'Night Train'],
    ],
    ['says nothing more when no story uses it', () => json([]), null, []],
    ['warns when the stories cannot be looked up', () => json({ detail: 'boom' }, 500), /Could not check which stories use it/, []],
  ])('%s', async (_name, answer, line, names) => {
    const { client, requests } = mount(answer);
    const dialog = await askDelete();
    const confirm = within(dialog).getByRole('button', { name: 'Delete' });
    await waitFor(() => expect(within(dialog).queryByText('Checking which stories use it…')).not.toBeInTheDocument());
    if (line) expect(within(dialog).getByText(line)).toBeInTheDocument();
    else expect(within(dialog).queryByText(/used in/)).not.toBeInTheDocument();
    expect(within(dialog).queryAllByRole('listitem').map((li) => li.textContent)).toEqual(names);
    expect(confirm).toBeEnabled();

    fireEvent.click(confirm);
    await waitFor(() => expect(requests.some((r) => r.method === 'DELETE')).toBe(true));
    // The stories that lost clips are refreshed; with none, the story list is left alone.
    await waitFor(() =>
      expect(client.getQueryState(queryKeys.stories())?.isInvalidated ?? false).toBe(names.length > 0 || line !== null),
    );
  });

  it('keeps Delete off until it is known which stories use it', async () => {
    let answer!: (r: Response) => void;
    mount(() => new Promise<Response>((resolve) => (answer = resolve)));
    const dialog = await askDelete();
    expect(within(dialog).getByText('Checking which stories use it…')).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: 'Delete' })).toBeDisabled();
    answer(json([story('s1', 'The Hill')]));
    expect(await within(dialog).findByText(/used in a story; its clip is removed from the story too/)).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: 'Delete' })).toBeEnabled();
  });
});

describe('the clip that may be played next', () => {
  it('is named to the player while the pointer or the focus is on its row, and played through it at a Play', async () => {
    const hint = vi.spyOn(nextClip, 'hint').mockImplementation(() => {});
    const leave = vi.spyOn(nextClip, 'leave').mockImplementation(() => {});
    const menu = vi.spyOn(nextClip, 'menu').mockImplementation(() => {});
    const played = vi.spyOn(nextClip, 'play');
    try {
      mount(() => json([]));
      const row = await screen.findByTestId('history-row');
      const play = within(row).getByRole('button', { name: /Anna/ });
      fireEvent.pointerEnter(row);
      fireEvent.pointerLeave(row);
      fireEvent.focus(play);
      fireEvent.blur(play);
      expect(hint.mock.calls.map(([g]) => g.id)).toEqual(['g1', 'g1']);
      expect(leave.mock.calls.map(([g]) => g.id)).toEqual(['g1', 'g1']);
      // Its menu, whose first item is Play, names it once as it opens; closing it names nothing.
      const actions = within(row).getByRole('button', { name: 'Actions' });
      fireEvent.keyDown(actions, { key: 'Enter' });
      await screen.findByRole('menuitem', { name: 'Play' });
      fireEvent.keyDown(await screen.findByRole('menu'), { key: 'Escape' });
      await waitFor(() => expect(screen.queryByRole('menu')).not.toBeInTheDocument());
      expect(menu.mock.calls.map(([g]) => g.id)).toEqual(['g1']);
      // Until the player's code is in, the Play hands the clip to the store with autoplay asked for.
      fireEvent.mouseDown(play);
      expect(played.mock.calls.map(([g]) => g.id)).toEqual(['g1']);
      expect(usePlayerStore.getState()).toMatchObject({ audioId: 'g1', shouldAutoPlay: true });
      // A clip started by the player is handed over as playing already.
      usePlayerStore.getState().reset();
      played.mockImplementation((_, open) => open(false));
      fireEvent.keyDown(play, { key: 'Enter' });
      expect(usePlayerStore.getState()).toMatchObject({ audioId: 'g1', shouldAutoPlay: false });
    } finally {
      usePlayerStore.getState().reset();
      vi.restoreAllMocks();
    }
  });
});
