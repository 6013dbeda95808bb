import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Profiler } from 'react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import type { VoiceProfile } from '@/lib/api/types';
import { queryKeys } from '@/lib/query/keys';
import { createQueryClient } from '@/lib/query/queryClient';
import { useGenerationStore } from '@/stores/generationStore';
import { useServerStore } from '@/stores/serverStore';
import { useUIStore } from '@/stores/uiStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { FloatingGenerateBox, type GenerateBoxStory } from './FloatingGenerateBox';

const VOICE = { id: 'p1', name: 'Anna', language: 'en', effects_chain: null, personality: null } as unknown as VoiceProfile;

beforeEach(() => {
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  useUIStore.setState({ selectedProfileId: 'p1', selectedEngine: 'qwen' });
  useGenerationStore.setState({ pendingGenerationIds: new Set(), pendingStoryAdds: new Map() });
  vi.stubGlobal(
    'fetch',
    fakeFetch({
      '/models/status': () => json({ models: [] }),
      '/generate': () => json({ id: 'g1', status: 'generating' }),
      '/history': () => json({ items: [], total: 0 }),
    }).fn,
  );
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function mount(
  path: string,
  props: { isPlayerOpen?: boolean; story?: GenerateBoxStory | null } = {},
  onCommit: () => void = () => undefined,
) {
  const client = createQueryClient();
  client.setQueryData(queryKeys.profiles(), [VOICE]);
  client.setQueryData(queryKeys.profile('p1'), VOICE);
  client.setQueryData(queryKeys.generateBoxPresets(), []);
  client.setQueryData(queryKeys.generationSettings(), { max_chunk_chars: 800, crossfade_ms: 50, normalize_audio: true, autoplay_on_generate: true });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[path]}>
        <Profiler id="box" onRender={onCommit}>
          <FloatingGenerateBox {...props} />
        </Profiler>
        <div data-testid="outside">page</div>
        <div role="listbox" data-testid="open-list">
          <div data-testid="list-item">item</div>
        </div>
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return screen.getByTestId('generate-box');
}

const STORY = { id: 's1', name: 'Chapter One', bottomPx: 240 };

describe('generate box placement', () => {
  it.each([
    ['the Generate screen', '/', {}, '1.5rem', false],
    ['above the open player bar', '/', { isPlayerOpen: true }, 'calc(8.5rem)', false],
    ['a story handed to it off the Stories screen is ignored', '/', { story: STORY }, '1.5rem', false],
    ['above the story track editor', '/stories', { story: STORY, isPlayerOpen: true }, '264px', true],
    ['on Stories with no story items: above the player bar', '/stories', { isPlayerOpen: true }, 'calc(8.5rem)', true],
    ['a story without a track editor height', '/stories', { story: { id: 's1', name: 'Chapter One' } }, '1.5rem', true],
    // (The style engine folds 7rem + 1.5rem into one length.)
  ] as const)('%s', (_, path, props, bottom, besideStoryList) => {
    const box = mount(path, props);
    expect(box.style.bottom).toBe(bottom);
    // Beside the story list on Stories; over the left column of the Generate screen elsewhere.
    expect(box.className.includes('left-[calc(5rem+360px+1.5rem)]')).toBe(besideStoryList);
    expect(box.className.includes('lg:w-[calc((100%-5rem-4rem)/2-1rem)]')).toBe(!besideStoryList);
  });
});

describe('generate box expand and collapse', () => {
  it('expands on focus; presses inside it or in an open list keep it; a press elsewhere collapses it to 32 px', () => {
    vi.useFakeTimers();
    const box = mount('/');
    const field = screen.getByRole('textbox');
    expect(box.dataset.expanded).toBe('false');
    fireEvent.focus(field);
    expect(box.dataset.expanded).toBe('true');

    fireEvent.mouseDown(field);
    fireEvent.mouseDown(screen.getByTestId('list-item'));
    expect(box.dataset.expanded).toBe('true');

    fireEvent.mouseDown(screen.getByTestId('outside'));
    expect(box.dataset.expanded).toBe('false');
    act(() => vi.advanceTimersByTime(200));
    expect(field.style.height).toBe('32px');
    expect(field.style.overflowY).toBe('hidden');
  });

  it('a sent generation collapses the box and, on Stories with a story, joins that story when done', async () => {
    const box = mount('/stories', { story: STORY });
    const field = screen.getByRole('textbox');
    fireEvent.click(field);
    fireEvent.change(field, { target: { value: 'Once upon a time.' } });
    expect(box.dataset.expanded).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Generate speech' }));
    await waitFor(() => expect(useGenerationStore.getState().pendingGenerationIds.has('g1')).toBe(true));
    expect(useGenerationStore.getState().pendingStoryAdds.get('g1')).toBe('s1');
    expect(box.dataset.expanded).toBe('false');
    expect(field).toHaveValue('');
  });

  it('off Stories a sent generation joins no story', async () => {
    mount('/', { story: STORY });
    const field = screen.getByRole('textbox');
    fireEvent.change(field, { target: { value: 'Just speech.' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate speech' }));
    await waitFor(() => expect(useGenerationStore.getState().pendingGenerationIds.has('g1')).toBe(true));
    expect(useGenerationStore.getState().pendingStoryAdds.size).toBe(0);
  });
});

describe('typing into the generate box', () => {
  it('draws nothing again for a keystroke: the field keeps its own text', () => {
    let commits = 0;
    mount('/', {}, () => commits++);
    const field = screen.getByRole('textbox');
    fireEvent.click(field);
    const sentence = 'Typing costs the page no more than a bare text area.';
    const before = commits;
    for (let i = 1; i <= sentence.length; i++) fireEvent.change(field, { target: { value: sentence.slice(0, i) } });
    expect(commits).toBe(before);
    expect(field).toHaveValue(sentence);
  });

  it.each([
    ['nothing typed meanwhile: the field empties and the box folds', 'Once upon a time.', '', 'false'],
    ['typed on after the sent text: that stays, and so does the room to type', 'Once upon a time. And then', ' And then', 'true'],
    ['the text changed meanwhile: all of it stays', 'Twice upon a time.', 'Twice upon a time.', 'true'],
  ])('keys typed while the request runs are kept — %s', async (_, typedMeanwhile, left, expanded) => {
    let answer: (r: Response) => void = () => undefined;
    vi.stubGlobal(
      'fetch',
      fakeFetch({
        '/models/status': () => json({ models: [] }),
        '/generate': () => new Promise<Response>((r) => (answer = r)),
        '/history': () => json({ items: [], total: 0 }),
      }).fn,
    );
    const box = mount('/');
    const field = screen.getByRole('textbox');
    fireEvent.click(field);
    fireEvent.change(field, { target: { value: 'Once upon a time.' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate speech' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Generating…' })).toBeInTheDocument());
    fireEvent.change(field, { target: { value: typedMeanwhile } });
    await act(async () => answer(json({ id: 'g1', status: 'generating' })));
    await waitFor(() => expect(useGenerationStore.getState().pendingGenerationIds.has('g1')).toBe(true));
    expect(field).toHaveValue(left);
    expect(box.dataset.expanded).toBe(expanded);
    // The field still belongs to the form: what is typed next is what the next request sends.
    fireEvent.change(field, { target: { value: `${left}More.` } });
    expect(field).toHaveValue(`${left}More.`);
  });
});
