import { QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/lib/i18n';
import { apiClient } from '@/lib/api/client';
import { heldTakeStore, memoryTakeStore, replaceHeldTakeStore } from '@/lib/audio/keptTakes';
import type { Capture } from '@/lib/api/types';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createNativePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { FakeBridge, fakeFetch, json } from '@/test/fakeBridge';
import { installFakeEventSource } from '@/test/fakeEventSource';
import { FakeRecorder } from '../test/fakeRecorder';
import { COMPLETED_MS, SHORT_ERROR_MS } from '@/lib/pill/pillMachine';
import { DictateView, PAINT_WAIT_MS } from './DictateView';

const FOCUS = { pid: 4242, bundle_id: 'gedit', role: 'GtkTextView' };

function capture(over: Partial<Capture> = {}): Capture {
  return {
    id: 'cap-1',
    source: 'dictation',
    transcript_raw: 'hello world',
    transcript_refined: null,
    language: 'en',
    stt_model: 'turbo',
    llm_model: null,
    duration_ms: 2000,
    created_at: '2026-01-02T10:00:00',
    auto_refine: false,
    allow_auto_paste: true,
    ...over,
  };
}

// Two frames of the stubbed 16 ms frames: what the hide waits for.
const FRAMES_MS = 32;

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function setup({
  created = capture(),
  refined = { ...capture(), transcript_refined: 'Hello, world.' } as Capture | null,
  answer = null as ((n: number) => Response | null) | null,
  routes = {} as Parameters<typeof fakeFetch>[0],
} = {}) {
  const bridge = new FakeBridge();
  const recorder = new FakeRecorder();
  const uploads: FormData[] = [];
  const fetch = fakeFetch({
    '/captures': async (req) => {
      uploads.push(await req.formData());
      const other = answer?.(uploads.length);
      if (other === undefined || other === null) return json(created);
      if (other.status === 0) throw new TypeError('Failed to fetch');
      return other;
    },
    [`/captures/${created.id}/refine`]: () => (refined ? json(refined) : json({ detail: '' }, 500)),
    ...routes,
  });
  vi.stubGlobal('fetch', fetch.fn);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <PlatformProvider platform={createNativePlatform(bridge)}>
        <DictateView useRecorder={recorder.hook} />
      </PlatformProvider>
    </QueryClientProvider>,
  );
  const pill = () => screen.queryByTestId('dictation-pill')?.getAttribute('data-state') ?? 'hidden';
  const emitted = (event: string) => bridge.emitted.filter((e) => e.event === event);
  const pastes = () => bridge.calls.filter((c) => c.cmd === 'paste_final_text').map((c) => c.args);
  return { bridge, recorder, uploads, pill, emitted, pastes, requests: fetch.requests };
}

/** A take of 1.5 s from the press to the release. */
async function take(t: ReturnType<typeof setup>) {
  act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
  await advance(0);
  act(() => t.bridge.fire('dictate:stop'));
  act(() => t.recorder.finish(1.5));
  await advance(0);
}

beforeEach(() => {
  replaceHeldTakeStore(memoryTakeStore('disk'));
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  // Frames every 16 ms of the fake clock.
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(Date.now()), 16));
  vi.stubGlobal('cancelAnimationFrame', (id: ReturnType<typeof setTimeout>) => clearTimeout(id));
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the pill window', () => {
  it('hides itself on load, records, uploads, refines and pastes the refined text', async () => {
    vi.spyOn(apiClient, 'createCapture');
    const t = setup({ created: capture({ auto_refine: true }) });
    await advance(FRAMES_MS);
    expect(t.emitted('dictate:hide')).toHaveLength(1);

    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    await advance(0);
    expect(t.pill()).toBe('recording');
    act(() => t.recorder.tick(1.26));
    expect(screen.getByText('0:01')).toBeInTheDocument();

    act(() => t.bridge.fire('dictate:stop'));
    act(() => t.recorder.finish(2.4));
    await advance(0);
    expect(t.uploads).toHaveLength(1);
    expect(t.uploads[0].get('source')).toBe('dictation');
    const [file] = vi.mocked(apiClient.createCapture).mock.calls[0];
    expect((file as File).name).toMatch(/^dictation-\d+\.wav$/);
    expect(file.type).toBe('audio/wav');
    expect(t.emitted('capture:created')[0].payload).toMatchObject({ capture: { id: 'cap-1' } });
    expect(t.emitted('capture:updated')[0].payload).toEqual({ id: 'cap-1' });
    expect(t.pill()).toBe('completed');
    expect(t.pastes()).toEqual([{ text: 'Hello, world.', focus: FOCUS }]);

    await advance(2000);
    expect(t.pill()).toBe('rest');
    await advance(900);
    expect(t.pill()).toBe('hidden');
    await advance(FRAMES_MS);
    expect(t.emitted('dictate:hide')).toHaveLength(2);
  });

  it.each([
    ['the raw text without refinement', capture(), FOCUS, [{ text: 'hello world', focus: FOCUS }]],
    ['nothing when auto-paste is off', capture({ allow_auto_paste: false }), FOCUS, []],
    ['nothing without a focus snapshot', capture(), null, []],
    ['nothing for a blank transcript', capture({ transcript_raw: '   ' }), FOCUS, []],
  ])('pastes %s', async (_what, created, focus, expected) => {
    const t = setup({ created });
    act(() => t.bridge.fire('dictate:start', { focus }));
    await advance(0);
    act(() => t.bridge.fire('dictate:stop'));
    act(() => t.recorder.finish(1));
    await advance(0);
    expect(t.pastes()).toEqual(expected);
  });

  it('ends a take whose stop came while the microphone was opening', async () => {
    const t = setup();
    t.recorder.opensAtOnce = false;
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    act(() => t.bridge.fire('dictate:stop'));
    expect(t.recorder.stops).toBe(0);
    await act(async () => t.recorder.opened());
    expect(t.recorder.stops).toBe(1);
  });

  it('ignores a stop while nothing records and a second start while recording', async () => {
    const t = setup();
    act(() => t.bridge.fire('dictate:stop'));
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    await advance(0);
    act(() => t.bridge.fire('dictate:start', { focus: { ...FOCUS, pid: 7 } }));
    await advance(0);
    expect(t.recorder.starts).toBe(1);
    expect(t.recorder.stops).toBe(0);
    act(() => t.bridge.fire('dictate:stop'));
    act(() => t.recorder.finish(1));
    await advance(0);
    // the later start's snapshot replaced the first one
    expect(t.pastes()).toEqual([{ text: 'hello world', focus: { ...FOCUS, pid: 7 } }]);
  });

  it('cancels a press under half a second and hides after 2 s', async () => {
    const t = setup();
    await advance(FRAMES_MS);
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    await advance(0);
    act(() => t.bridge.fire('dictate:stop'));
    act(() => t.recorder.finish(0.3));
    await advance(0);
    expect(screen.getByText('Recording too short, canceled')).toBeInTheDocument();
    expect(t.uploads).toHaveLength(0);
    await advance(2000);
    expect(t.pill()).toBe('hidden');
    await advance(FRAMES_MS);
    expect(t.emitted('dictate:hide')).toHaveLength(2);
  });

  it('asks to be hidden only once the empty pill is painted, and never over a take that began meanwhile', async () => {
    const t = setup();
    await advance(FRAMES_MS - 1);
    expect(t.emitted('dictate:hide')).toHaveLength(0);
    await advance(1);
    expect(t.emitted('dictate:hide')).toHaveLength(1);

    // A take that begins after a hide went out asks to be shown again: that hide may reach the shell after its show.
    // A take that ends and hides: nothing is asked before the frames that show the empty window.
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    expect(t.emitted('dictate:show')).toHaveLength(1);
    act(() => t.bridge.fire('dictate:stop'));
    act(() => t.recorder.finish(0.3));
    await advance(SHORT_ERROR_MS);
    expect(t.pill()).toBe('hidden');
    expect(t.emitted('dictate:hide')).toHaveLength(1);
    // The next take begins before the hide went out: the hide is dropped, the new pill stays.
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    await advance(FRAMES_MS * 4);
    expect(t.pill()).toBe('recording');
    expect(t.emitted('dictate:hide')).toHaveLength(1);
    expect(t.emitted('dictate:show')).toHaveLength(1);
    // A window the system does not draw gets no frames: the hide goes out all the same.
    vi.stubGlobal('requestAnimationFrame', () => 0);
    act(() => t.bridge.fire('dictate:stop'));
    act(() => t.recorder.finish(0.3));
    await advance(SHORT_ERROR_MS);
    expect(t.pill()).toBe('hidden');
    await advance(PAINT_WAIT_MS - 1);
    expect(t.emitted('dictate:hide')).toHaveLength(1);
    await advance(1);
    expect(t.emitted('dictate:hide')).toHaveLength(2);
  });

  it('drawn without a GPU, where the window cannot fade, hides the pill at rest', async () => {
    document.documentElement.classList.add('software-drawing');
    try {
      const t = setup({ created: capture() });
      await advance(FRAMES_MS);
      act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
      act(() => t.bridge.fire('dictate:stop'));
      act(() => t.recorder.finish(2));
      await advance(0);
      expect(t.pill()).toBe('completed');
      await advance(COMPLETED_MS);
      expect(t.pill()).toBe('rest');
      await advance(FRAMES_MS);
      expect(t.emitted('dictate:hide')).toHaveLength(2);
    } finally {
      document.documentElement.classList.remove('software-drawing');
    }
  });

  it('reports a paste refused for accessibility and keeps the pill as it was', async () => {
    const t = setup();
    t.bridge.on('paste_final_text', () => Promise.reject('Accessibility permission missing'));
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    await advance(0);
    act(() => t.bridge.fire('dictate:stop'));
    act(() => t.recorder.finish(1));
    await advance(0);
    expect(t.emitted('system:accessibility-missing')).toHaveLength(1);
    expect(console.warn).toHaveBeenCalledWith('[dictate] paste_final_text failed:', 'Accessibility permission missing');
    expect(t.pill()).toBe('completed');
  });

  it('shows the refine failure and the error form copies and dismisses', async () => {
    const t = setup({ created: capture({ auto_refine: true }), refined: null });
    const writeText = vi.fn(async () => {});
    Object.assign(navigator, { clipboard: { writeText } });
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    await advance(0);
    act(() => t.bridge.fire('dictate:stop'));
    act(() => t.recorder.finish(1));
    await advance(0);
    expect(screen.getByText('Refinement failed')).toBeInTheDocument();
    fireEvent.click(screen.getByText('Refinement failed'));
    await advance(0);
    expect(writeText).toHaveBeenCalledWith('Refinement failed');
    expect(t.pill()).toBe('hidden');
  });
});

describe('a take that cannot be transcribed is kept', () => {
  it.each([
    ['a language without recognition', { kind: 'language', detail: "Transcription in 'ja' is not available" }, 'ja', 'Saved — Japanese can’t be transcribed'],
    ['a busy recogniser', { kind: 'busy', detail: 'The server is busy' }, 'en', 'Saved — transcription is busy'],
    ['a failing recogniser', { kind: 'failed', detail: 'Transcription failed: model' }, 'en', 'Saved — transcription failed'],
  ])('with %s: the pill says why, nothing is refined or pasted', async (_what, error, language, text) => {
    const t = setup({ created: capture({ transcript_raw: '', language, transcription_error: error, auto_refine: false }) });
    await take(t);
    expect(t.emitted('capture:created')).toHaveLength(1);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(t.pill()).toBe('error');
    expect(t.pastes()).toEqual([]);
    await advance(6000);
    expect(t.pill()).toBe('hidden');
  });

  it('the backend unreachable: the session is closed, the take kept in the page and stored when the backend is back', async () => {
    const t = setup({
      answer: (n) => (n === 1 ? new Response(null, { status: 0 }) : n === 2 ? json({ detail: 'disk full' }, 500) : null),
      routes: {
        '/transcribe/sessions': () => json({ id: 'sess-1', sample_rate: 16000 }),
        '/transcribe/sessions/sess-1': () => json({ message: 'closed' }),
      },
    });
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    await advance(0);
    act(() => t.bridge.fire('dictate:stop'));
    act(() => t.recorder.finish(1.5));
    await advance(0);
    expect(t.uploads[0].get('transcription')).toBe('sess-1');
    expect(t.requests.filter((r) => r.method === 'DELETE').map((r) => new URL(r.url).pathname)).toEqual(['/transcribe/sessions/sess-1']);
    expect(screen.getByText('Kept — saving once the server is back')).toBeInTheDocument();
    expect(t.emitted('capture:created')).toHaveLength(0);
    const ended = Date.now();
    expect(t.uploads[0].get('recorded_at')).toBe(String(ended));
    expect(await heldTakeStore().list()).toHaveLength(1);

    await advance(2000); // the first try again fails on the server's side
    expect(t.uploads).toHaveLength(2);
    expect(t.emitted('capture:created')).toHaveLength(0);
    await advance(5000);
    expect(t.uploads).toHaveLength(3);
    expect((t.uploads[2].get('file') as File).size).toBe((t.uploads[0].get('file') as File).size);
    // Dated when it ended, not when the backend came back, and named as the same take.
    expect(t.uploads[2].get('recorded_at')).toBe(String(ended));
    expect(t.uploads[0].get('take_id')).toMatch(/^[\w.:-]{8,128}$/);
    expect(t.uploads[2].get('take_id')).toBe(t.uploads[0].get('take_id'));
    expect(t.emitted('capture:created')).toHaveLength(1);
    expect(t.pastes()).toEqual([]);
    expect(await heldTakeStore().list()).toHaveLength(0);
  });

  const DISK_FULL = 'Not enough disk space to store this: free some space and try again';
  it.each([
    ['no answer (the server is down)', () => new Response(null, { status: 0 }), 'Kept — saving once the server is back'],
    ['a full disk', () => json({ detail: DISK_FULL }, 507), `Kept — the server couldn’t store it, retrying: ${DISK_FULL}`],
    ['a failure of the server', () => json({ detail: 'database is locked' }, 500), 'Kept — the server couldn’t store it, retrying: database is locked'],
    [
      'a server with too many takes under way',
      () => new Response(JSON.stringify({ detail: 'Too many takes at once' }), { status: 503, headers: { 'Retry-After': '2' } }),
      'Kept — the server couldn’t store it, retrying: Too many takes at once',
    ],
  ])('the pill says why a take is kept after %s, and the take is offered again', async (_cause, refusal, text) => {
    const t = setup({ answer: (n) => (n === 1 ? refusal() : null) });
    await take(t);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(t.pill()).toBe('error');
    expect(t.pastes()).toEqual([]);
    expect(await heldTakeStore().list()).toHaveLength(1);
    await advance(2000);
    expect(t.uploads).toHaveLength(2);
    expect(t.emitted('capture:created')).toHaveLength(1);
    expect(await heldTakeStore().list()).toHaveLength(0);
  });

  it.each([
    ['no answer (the server is down)', () => new Response(null, { status: 0 }), 'Held only while Quillmar stays open — closing loses it: the server is not running'],
    ['a full disk', () => json({ detail: DISK_FULL }, 507), `Held only while Quillmar stays open — closing loses it: ${DISK_FULL}`],
  ])('a take written nowhere lasting after %s: the pill says it is held only while the app stays open', async (_cause, refusal, text) => {
    replaceHeldTakeStore(memoryTakeStore('memory'));
    const t = setup({ answer: (n) => (n === 1 ? refusal() : null) });
    await take(t);
    expect(screen.getByText(text)).toBeInTheDocument();
    await advance(2000);
    expect(await heldTakeStore().list()).toHaveLength(0);
  });

  it('a take stored without its words because they were cut off keeps its copy and gets them when sent again', async () => {
    const cut = capture({ transcript_raw: '', transcription_error: { kind: 'interrupted', detail: 'The recognition stopped when the client left' } });
    const heard = capture({ transcript_raw: 'we are going to the park' });
    const t = setup({ answer: (n) => (n === 1 ? json(cut) : n === 2 ? json(heard) : null) });
    await take(t);
    expect(screen.getByText('Saved — transcribing it again shortly')).toBeInTheDocument();
    expect(t.pastes()).toEqual([]);
    expect(await heldTakeStore().list()).toHaveLength(1);
    await advance(2000);
    expect(t.uploads).toHaveLength(2);
    expect(t.uploads[1].get('take_id')).toBe(t.uploads[0].get('take_id'));
    // Told once as new, then as changed; never pasted.
    expect(t.emitted('capture:created')).toHaveLength(1);
    expect(t.emitted('capture:updated')).toEqual([expect.objectContaining({ payload: { id: cut.id } })]);
    expect(t.pastes()).toEqual([]);
    expect(await heldTakeStore().list()).toHaveLength(0);
  });

  it('says the server’s reason in the interface’s language', async () => {
    await act(() => i18n.changeLanguage('ja'));
    try {
      const t = setup({ answer: () => json({ detail: DISK_FULL }, 507) });
      await take(t);
      expect(screen.getByText(`保持中 — サーバーが保存できず再試行します: ${DISK_FULL}`)).toBeInTheDocument();
    } finally {
      await act(() => i18n.changeLanguage('en'));
    }
  });

  it('a take held when the page goes away (the app quit) is stored by the next page, dated when it ended', async () => {
    const t = setup({ answer: () => new Response(null, { status: 0 }) });
    await take(t);
    const ended = String(Date.now());
    expect(screen.getByText('Kept — saving once the server is back')).toBeInTheDocument();
    cleanup();
    await advance(60000);
    expect(t.uploads).toHaveLength(1);

    const next = setup();
    await advance(2000);
    expect(next.uploads).toHaveLength(1);
    expect(next.uploads[0].get('recorded_at')).toBe(ended);
    expect(next.uploads[0].get('take_id')).toBe(t.uploads[0].get('take_id'));
    expect(next.uploads[0].get('source')).toBe('dictation');
    expect(next.emitted('capture:created')).toHaveLength(1);
    expect(next.pastes()).toEqual([]);
    expect(await heldTakeStore().list()).toHaveLength(0);
  });

  it('recognisers busy at the press: the whole take is transcribed after the release and pasted', async () => {
    const t = setup({
      routes: {
        '/transcribe/sessions': () =>
          new Response(JSON.stringify({ detail: 'Both decoders are busy' }), { status: 503, headers: { 'Retry-After': '2' } }),
      },
    });
    await take(t);
    expect(t.requests.some((r) => new URL(r.url).pathname === '/transcribe/sessions')).toBe(true);
    expect(t.uploads).toHaveLength(1);
    expect(t.uploads[0].get('transcription')).toBeNull();
    expect(t.pastes()).toEqual([{ text: 'hello world', focus: FOCUS }]);
  });

  it('a take the backend refuses as unreadable is not tried again', async () => {
    const t = setup({ answer: () => json({ detail: 'Could not decode the audio' }, 400) });
    await take(t);
    expect(screen.getByText('Recording too short, canceled')).toBeInTheDocument();
    await advance(60000);
    expect(t.uploads).toHaveLength(1);
  });
});

describe('the app closing during a take', () => {
  it('ends the take, stores it without pasting, and only then answers the shell', async () => {
    const t = setup();
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    await advance(0);
    act(() => t.bridge.fire('dictate:keep'));
    expect(t.recorder.stops).toBe(1);
    expect(t.emitted('dictate:kept')).toHaveLength(0);
    act(() => t.recorder.finish(1.7));
    await advance(0);
    expect(t.uploads).toHaveLength(1);
    expect(t.emitted('capture:created')).toHaveLength(1);
    expect(t.emitted('dictate:kept')).toHaveLength(1);
    expect(t.pastes()).toEqual([]);
  });

  it('answers at once when no take is under way', async () => {
    const t = setup();
    await advance(0);
    act(() => t.bridge.fire('dictate:keep'));
    await advance(0);
    expect(t.emitted('dictate:kept').map((e) => e.payload)).toEqual([{ take: 'none' }]);
    expect(t.recorder.stops).toBe(0);
  });

  // The shell writes what became of the take into its log.
  it.each([
    ['stored', 1.7, null, 'stored'],
    ['held in the page: the backend cannot be reached', 1.7, () => new Response(null, { status: 0 }), 'held'],
    ['refused for good', 1.7, () => json({ detail: 'Could not decode the audio' }, 400), 'refused'],
    ['too short to keep', 0.3, null, 'too-short'],
  ])('answers what became of the take: %s', async (_what, seconds, answer, fate) => {
    const t = setup({ answer });
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    await advance(0);
    act(() => t.bridge.fire('dictate:keep'));
    act(() => t.recorder.finish(seconds));
    await advance(0);
    expect(t.emitted('dictate:kept').map((e) => e.payload)).toEqual([{ take: fate }]);
    expect(t.pastes()).toEqual([]);
  });

  it('a take that ended before the close and is still on its way is waited for', async () => {
    let store: (r: Response) => void = () => {};
    const t = setup({ routes: { '/captures': () => new Promise<Response>((resolve) => (store = resolve)) } });
    await take(t);
    act(() => t.bridge.fire('dictate:keep'));
    await advance(1000);
    expect(t.emitted('dictate:kept')).toHaveLength(0);
    store(json(capture()));
    await advance(0);
    expect(t.emitted('dictate:kept').map((e) => e.payload)).toEqual([{ take: 'stored' }]);
  });
});

describe('a take stored later', () => {
  // The first page could not reach the backend; the next page (the app started again) stores the held take.
  async function storedLater(created: Capture) {
    const first = setup({ answer: () => new Response(null, { status: 0 }) });
    await take(first);
    cleanup();
    const next = setup({ created });
    await advance(2000);
    await advance(0);
    expect(next.uploads).toHaveLength(1);
    return next;
  }
  const refines = (t: ReturnType<typeof setup>) => t.requests.filter((r) => new URL(r.url).pathname.endsWith('/refine'));

  it('is refined as a take stored at once is when its capture asks for it, and never pasted', async () => {
    const t = await storedLater(capture({ auto_refine: true }));
    expect(refines(t)).toHaveLength(1);
    expect(t.emitted('capture:created')).toHaveLength(1);
    expect(t.emitted('capture:updated').map((e) => e.payload)).toEqual([{ id: 'cap-1' }]);
    expect(t.pastes()).toEqual([]);
    expect(t.pill()).toBe('hidden');
  });

  it.each([
    ['refining is off', capture({ auto_refine: false })],
    ['it was kept without its words', capture({ auto_refine: true, transcript_raw: '', transcription_error: { kind: 'language', detail: 'no recognition' } })],
    ['another page refined it already', capture({ auto_refine: true, transcript_refined: 'Hello, world.' })],
  ])('is not refined when %s', async (_what, created) => {
    const t = await storedLater(created);
    expect(refines(t)).toHaveLength(0);
    expect(t.emitted('capture:created')).toHaveLength(1);
    expect(t.pastes()).toEqual([]);
  });
});

describe('speech of an agent', () => {
  let audios: { src: string; play: ReturnType<typeof vi.fn>; fire: (e: string) => void; paused: boolean }[];

  beforeEach(() => {
    audios = [];
    class FakeAudio {
      listeners = new Map<string, (() => void)[]>();
      paused = true;
      play = vi.fn(async () => {
        this.paused = false;
      });
      constructor(public src: string) {
        audios.push(this as never);
      }
      addEventListener(e: string, fn: () => void) {
        this.listeners.set(e, [...(this.listeners.get(e) ?? []), fn]);
      }
      pause() {
        this.paused = true;
      }
      removeAttribute() {
        this.src = '';
      }
      load() {}
      fire(e: string) {
        for (const fn of this.listeners.get(e) ?? []) fn();
      }
    }
    vi.stubGlobal('Audio', FakeAudio);
  });

  it('shows Speaking over a recording, plays the finished speech and returns to the recording', async () => {
    const streams = installFakeEventSource();
    const t = setup();
    act(() => t.bridge.fire('dictate:start', { focus: FOCUS }));
    await advance(0);
    act(() => t.bridge.fire('dictate:speak-start', JSON.stringify({ generation_id: 'g1' })));
    expect(t.pill()).toBe('speaking');
    act(() => streams.byUrl('/generate/g1/status').emit({ status: 'completed' }));
    expect(audios[0].src).toBe('http://127.0.0.1:17493/audio/g1');
    act(() => audios[0].fire('playing'));
    expect(t.emitted('dictate:show')).toHaveLength(1);
    await advance(1250);
    expect(screen.getByText('0:01')).toBeInTheDocument();
    act(() => t.bridge.fire('dictate:speak-end', JSON.stringify({ generation_id: 'g1', status: 'completed' })));
    await advance(20_000);
    expect(t.pill()).toBe('speaking');
    act(() => audios[0].fire('ended'));
    expect(t.pill()).toBe('recording');
  });

  it('ends a speak that never completes, or whose end says it failed, and drops unreadable payloads', async () => {
    const streams = installFakeEventSource();
    const t = setup();
    act(() => t.bridge.fire('dictate:speak-start', '{not json'));
    act(() => t.bridge.fire('dictate:speak-start', JSON.stringify({})));
    expect(t.pill()).toBe('hidden');

    act(() => t.bridge.fire('dictate:speak-start', JSON.stringify({ generation_id: 'g1' })));
    await advance(59_999);
    expect(t.pill()).toBe('speaking');
    await advance(1);
    expect(t.pill()).toBe('hidden');
    expect(streams.open()).toHaveLength(0);

    act(() => t.bridge.fire('dictate:speak-start', JSON.stringify({ generation_id: 'g2' })));
    act(() => t.bridge.fire('dictate:speak-end', JSON.stringify({ generation_id: 'other', status: 'failed' })));
    expect(t.pill()).toBe('speaking');
    act(() => t.bridge.fire('dictate:speak-end', JSON.stringify({ generation_id: 'g2', status: 'failed' })));
    expect(t.pill()).toBe('hidden');
  });

  it('a new speak stops the audio of the one playing', async () => {
    const streams = installFakeEventSource();
    const t = setup();
    act(() => t.bridge.fire('dictate:speak-start', JSON.stringify({ generation_id: 'g1' })));
    act(() => streams.byUrl('/generate/g1/status').emit({ status: 'completed' }));
    act(() => audios[0].fire('playing'));
    act(() => t.bridge.fire('dictate:speak-start', JSON.stringify({ generation_id: 'g2' })));
    expect(audios[0].paused).toBe(true);
    expect(t.pill()).toBe('speaking');
  });
});
