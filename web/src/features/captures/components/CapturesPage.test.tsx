import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/components/ui/toaster';
import { FakeRecorder } from '@/features/dictate/test/fakeRecorder';
import { resetToastsForTest } from '@/hooks/use-toast';
import i18n from '@/lib/i18n';
import type { Capture } from '@/lib/api/types';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createNativePlatform } from '@/platform';
import { usePlayerStore } from '@/stores/playerStore';
import { useServerStore } from '@/stores/serverStore';
import { FakeBridge, fakeFetch, json } from '@/test/fakeBridge';
import { CapturesPage } from './CapturesPage';

vi.mock('wavesurfer.js', () => ({
  default: {
    create: () => ({
      on: () => {},
      load: () => Promise.resolve(),
      destroy: () => {},
      isPlaying: () => false,
      pause: () => {},
      setTime: () => {},
      getDuration: () => 0,
    }),
  },
}));

const cap = (id: string, over: Partial<Capture> = {}): Capture => ({
  id,
  source: 'dictation',
  transcript_raw: `raw ${id}`,
  transcript_refined: `Refined ${id}.`,
  language: 'en',
  stt_model: 'turbo',
  llm_model: '0.6B',
  duration_ms: 3000,
  created_at: '2026-01-02T10:00:00',
  ...over,
});

const SETTINGS = {
  hotkey_enabled: false,
  chord_push_to_talk_keys: ['ControlRight', 'ShiftRight'],
  chord_toggle_to_talk_keys: ['ControlRight', 'ShiftRight', 'Space'],
  stt_model: 'turbo',
  llm_model: '0.6B',
  default_playback_voice_id: null,
};
const model = (ready: boolean) => ({ ready, model_name: 'm', display_name: 'Whisper Turbo', size_mb: 1500 });

interface Backend {
  captures: Capture[] | 'fail';
  settings?: Record<string, unknown>;
  ready?: boolean;
}

function setup(backend: Backend) {
  const bridge = new FakeBridge()
    .on('check_input_monitoring_permission', () => true)
    .on('check_accessibility_permission', () => true);
  const fetch = fakeFetch({
    '/captures': () =>
      backend.captures === 'fail' ? json({ detail: 'database is locked' }, 500) : json({ items: backend.captures, total: backend.captures.length }),
    '/settings/captures': () => json({ ...SETTINGS, ...backend.settings }),
    '/capture/readiness': () => json({ stt: model(backend.ready ?? true), llm: model(backend.ready ?? true) }),
    '/profiles': () => json([]),
    '/tasks/active': () => json({ downloads: [], generations: [] }),
    '/captures/3f2a9c4e-aaaa/audio': () => new Response(new Uint8Array([82, 73, 70, 70]), { status: 200 }),
  });
  vi.stubGlobal('fetch', fetch.fn);
  const client = createQueryClient();
  client.setDefaultOptions({ queries: { ...client.getDefaultOptions().queries, retry: false } });
  const recorder = new FakeRecorder();
  render(
    <QueryClientProvider client={client}>
      <PlatformProvider platform={createNativePlatform(bridge)}>
        <MemoryRouter>
          <CapturesPage useRecorder={recorder.hook} />
        </MemoryRouter>
        <Toaster />
      </PlatformProvider>
    </QueryClientProvider>,
  );
  return { bridge, fetch, client, recorder };
}

// A plain selector: role queries over 200 rows are slow enough to time out on a busy machine.
const rows = () => [...screen.getByTestId('captures-list').querySelectorAll<HTMLElement>('li > button')];

beforeEach(() => {
  resetToastsForTest();
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  usePlayerStore.getState().reset();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('captures list', () => {
  it('lists the first 200, selects the first and searches without changing the selection', async () => {
    const many = Array.from({ length: 205 }, (_, i) => cap(`c${i}`, { transcript_refined: i === 3 ? '' : `Refined c${i}.` }));
    setup({ captures: many });
    expect(await screen.findByTestId('capture-detail')).toBeInTheDocument();
    expect(rows()).toHaveLength(200);
    expect(rows()[0]).toHaveAttribute('aria-current', 'true');
    // an empty refined transcript: the raw one is the snippet and there is no Refined badge
    expect(rows()[3]).toHaveTextContent('raw c3');
    expect(within(rows()[3]).queryByText('Refined')).toBeNull();

    const search = screen.getByPlaceholderText('Search transcripts…');
    fireEvent.change(search, { target: { value: 'C199.' } });
    expect(rows()).toHaveLength(1);
    fireEvent.change(search, { target: { value: 'c204 ' } });
    expect(screen.getByText('No captures match "c204 "')).toBeInTheDocument();
    expect(screen.getByLabelText('Refined', { selector: 'textarea' })).toHaveValue('Refined c0.');
  });

  it('shows a failed list as an error with Retry, not as an empty archive', async () => {
    const backend: Backend = { captures: 'fail' };
    setup(backend);
    expect(await screen.findAllByText("Couldn't load captures")).toHaveLength(2);
    expect(screen.getByText('database is locked')).toBeInTheDocument();
    expect(screen.queryByText('No captures yet.')).toBeNull();
    backend.captures = [cap('x1')];
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByTestId('capture-detail')).toBeInTheDocument();
  });

  it('puts a capture made in the pill window first and selects it', async () => {
    const { bridge } = setup({ captures: [cap('old')] });
    await screen.findByTestId('capture-detail');
    act(() => bridge.fire('capture:created', { capture: cap('new', { transcript_refined: null, transcript_raw: 'fresh words' }) }));
    expect(rows()[0]).toHaveTextContent('fresh words');
    expect(rows()[0]).toHaveAttribute('aria-current', 'true');
  });

  it.each([
    ['en', 'language', "Transcription in 'ja' is not available", 'Not transcribed: there is no transcription for Japanese'],
    ['en', 'busy', 'The recogniser is busy', 'Not transcribed: transcription was busy when it was saved'],
    ['en', 'failed', 'Model load failed: bad magic', 'Not transcribed: transcription failed'],
    ['en', 'interrupted', 'The recognition stopped when the client left', 'Not transcribed: Quillmar closed before it finished transcribing'],
    ['ja', 'interrupted', 'The recognition stopped when the client left', '文字起こしされていません: 文字起こしが終わる前に Quillmar が閉じられました'],
    // A kind this page does not know: the server's own text, rather than nothing.
    ['en', 'novel', 'Something new went wrong', 'Not transcribed: Something new went wrong'],
  ])('says in the user’s words why a kept take has no words (%s, %s)', async (lang, kind, detail, said) => {
    await act(() => i18n.changeLanguage(lang));
    try {
      const { bridge } = setup({ captures: [cap('old')] });
      await screen.findByTestId('capture-detail');
      expect(screen.queryByTestId('capture-not-transcribed')).toBeNull();
      act(() =>
        bridge.fire('capture:created', {
          capture: cap('kept', { transcript_refined: null, transcript_raw: '', language: 'ja', transcription_error: { kind, detail } }),
        }),
      );
      expect(screen.getByTestId('capture-not-transcribed')).toHaveTextContent(said);
    } finally {
      await act(() => i18n.changeLanguage('en'));
    }
  });

  it('keeps Raw across captures and always shows Raw for a capture never refined', async () => {
    setup({ captures: [cap('a'), cap('b', { transcript_refined: null })] });
    await screen.findByTestId('capture-detail');
    fireEvent.click(screen.getByRole('button', { name: 'Raw' }));
    expect(screen.getByRole('textbox', { name: 'Raw' })).toHaveValue('raw a');
    fireEvent.click(rows()[1]);
    expect(screen.getByRole('button', { name: 'Refined' })).toBeDisabled();
    fireEvent.click(rows()[0]);
    expect(screen.getByRole('textbox', { name: 'Raw' })).toHaveValue('raw a');
  });
});

describe('empty states', () => {
  it.each([
    ['shortcut off', { hotkey_enabled: false }, true, 'No captures yet.'],
    ['shortcut on, models missing', { hotkey_enabled: true }, false, 'A few things before you can dictate'],
    ['shortcut on and ready', { hotkey_enabled: true }, true, 'Press the shortcut anywhere on your machine to start your first capture.'],
  ])('%s', async (_w, settings, ready, text) => {
    setup({ captures: [], settings, ready });
    expect((await screen.findAllByText(text)).length).toBeGreaterThan(0);
  });

  it('offers Import and Dictate only when dictation can work', async () => {
    setup({ captures: [], ready: false });
    await screen.findAllByText('No captures yet.');
    expect(screen.queryByRole('button', { name: 'Import' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Dictate' })).toBeNull();
  });
});

describe('in-app dictation', () => {
  it('records with Dictate, uploads the take and selects the new capture', async () => {
    const t = setup({ captures: [cap('old')] });
    const created = cap('made-here', { transcript_refined: null, transcript_raw: 'spoken here', auto_refine: false });
    let stored = [cap('old')];
    const routes = {
      '/captures': (req: Request) => {
        if (req.method !== 'POST') return json({ items: stored, total: stored.length });
        stored = [created, ...stored];
        return json(created);
      },
    };
    const fetch = fakeFetch({ ...routes, '/settings/captures': () => json(SETTINGS), '/capture/readiness': () => json({ stt: model(true), llm: model(true) }), '/profiles': () => json([]) });
    vi.stubGlobal('fetch', fetch.fn);
    await userEvent.click(await screen.findByRole('button', { name: 'Dictate' }));
    expect(t.recorder.starts).toBe(1);
    expect(screen.getByTestId('dictation-pill')).toHaveAttribute('data-state', 'recording');
    await userEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await act(async () => t.recorder.finish(1.5));
    expect(await screen.findByText('spoken here', { selector: 'p' })).toBeInTheDocument();
    expect(rows()[0]).toHaveAttribute('aria-current', 'true');
    expect(t.bridge.emitted.map((e) => e.event)).toContain('capture:created');
  });
});

describe('play as', () => {
  it('Stop while the result plays stops the player and the device playback', async () => {
    const t = setup({ captures: [cap('p1')] });
    const voice = { id: 'v1', name: 'Anna', description: null, language: 'en', avatar_path: null, effects_chain: null, generation_count: 0, sample_count: 0 };
    const generate = vi.fn(() => json({ id: 'gen-1' }));
    vi.stubGlobal('fetch', fakeFetch({
      '/profiles': () => json([voice]),
      '/generate': generate,
      '/settings/captures': () => json(SETTINGS),
      '/capture/readiness': () => json({ stt: model(true), llm: model(true) }),
      '/captures': () => json({ items: [cap('p1')], total: 1 }),
    }).fn);
    await t.client.invalidateQueries();
    await userEvent.click(await screen.findByRole('button', { name: 'Play as Anna' }));
    expect(generate).toHaveBeenCalledTimes(1);
    act(() => usePlayerStore.setState({ audioId: 'gen-1', isPlaying: true, audioUrl: 'x' }));
    // the generation is still tracked as pending until the watcher sees it finish
    const { useGenerationStore } = await import('@/stores/generationStore');
    act(() => useGenerationStore.getState().removePendingGeneration('gen-1'));
    await userEvent.click(screen.getByRole('button', { name: 'Stop · Anna' }));
    expect(usePlayerStore.getState().isPlaying).toBe(false);
    expect(t.bridge.commandNames()).toContain('stop_audio_playback');
  });
});

describe('capture actions', () => {
  async function openExport(kind: string) {
    await userEvent.click(screen.getByRole('button', { name: /Export/ }));
    await userEvent.click(await screen.findByRole('menuitem', { name: kind }));
  }

  it('exports the audio under the id name and names the written file; a cancel says nothing', async () => {
    const { bridge } = setup({ captures: [cap('3f2a9c4e-aaaa')] });
    await screen.findByTestId('capture-detail');
    bridge.on('plugin:dialog|save', () => '/home/u/out/capture_3f2a9c4e.wav');
    await openExport('Audio (WAV)');
    expect(await screen.findByText('Exported to capture_3f2a9c4e.wav')).toBeInTheDocument();
    const save = bridge.calls.find((c) => c.cmd === 'plugin:dialog|save');
    expect(save?.args).toEqual({ options: { defaultPath: 'capture_3f2a9c4e.wav', filters: [{ name: 'Audio', extensions: ['wav'] }] } });
    expect(bridge.calls.find((c) => c.cmd === 'plugin:fs|write_file')?.args).toEqual({
      path: '/home/u/out/capture_3f2a9c4e.wav',
      data: [82, 73, 70, 70],
    });

    resetToastsForTest();
    bridge.on('plugin:dialog|save', () => null);
    await openExport('Markdown (MD)');
    await act(async () => {});
    expect(screen.queryByText(/Exported to/)).toBeNull();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:fs|write_file')).toHaveLength(1);
  });

  it('refuses to export an empty transcript without opening a dialog', async () => {
    const { bridge } = setup({ captures: [cap('e', { transcript_raw: '  ', transcript_refined: null })] });
    await screen.findByTestId('capture-detail');
    await openExport('Transcript (TXT)');
    expect(await screen.findByText('Nothing to export')).toBeInTheDocument();
    expect(bridge.commandNames()).not.toContain('plugin:dialog|save');
  });
});
