import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { RouterProvider, createMemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetToastsForTest } from '@/hooks/use-toast';
import '@/lib/i18n';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { FakeEventSource, installFakeEventSource } from '@/test/fakeEventSource';
import { routes } from '../router';

// The Models page and the root layout's trackers of the running downloads, in the real frame: whoever follows a
// download, one toast follows each attempt from its start to its end, under the name the Models page shows.

const URL0 = 'http://127.0.0.1:17493';
const MODEL = 'kokoro';
// Not the model's id, and not what the trackers' own table would call it: only the model list knows this name.
const NAME = 'Kokoro 82M';
const MB = 1024 * 1024;
const TOTAL = 11 * MB;
const FAILED = 'Download failed. See Problems panel for details.';
const COMPLETE = 'Download complete';

interface Backend {
  downloaded: boolean;
  downloads: Record<string, unknown>[];
  attempts: number;
  /** While set, the task list answers only once it is released: what the page shows before it is read again. */
  held: Promise<void> | null;
  reads: number;
}

function mount(path = '/models', downloads: Record<string, unknown>[] = []) {
  const backend: Backend = { downloaded: false, downloads, attempts: 0, held: null, reads: 0 };
  const fetch = fakeFetch({
    '/models/status': () => {
      const { downloaded } = backend;
      const entry = { model_name: MODEL, display_name: NAME, downloaded, downloading: false, loaded: false };
      return json({ models: [downloaded ? { ...entry, size_mb: 11.6 } : entry] });
    },
    '/tasks/active': async () => {
      // What the server holds when asked, answered when the test lets it.
      const downloads = backend.downloads;
      await backend.held;
      backend.reads++;
      return json({ downloads, generations: [] });
    },
    '/models/download': () => {
      backend.attempts++;
      backend.downloads = [running(backend.attempts, 0)];
      return json({ message: 'Model download started', model_name: MODEL });
    },
  });
  vi.stubGlobal('fetch', fetch.fn);
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <PlatformProvider platform={createBrowserPlatform()}>
        <RouterProvider router={router} />
      </PlatformProvider>
    </QueryClientProvider>,
  );
  return { backend, router };
}

const running = (attempt: number, current: number) => ({
  model_name: MODEL,
  status: 'downloading',
  current,
  total: TOTAL,
  progress: (current / TOTAL) * 100,
  filename: current ? 'voices.bin' : undefined,
  started_at: `2026-01-01T10:00:0${attempt}Z`,
});

/** The server's word on the model's progress stream, to every reader of it. */
function say(event: Record<string, unknown>) {
  const streams = FakeEventSource.open().filter((s) => s.url.endsWith(`/models/progress/${MODEL}`));
  expect(streams.length).toBeGreaterThan(0);
  act(() => streams.forEach((s) => s.emit(event)));
}

function progress(backend: Backend, current: number) {
  backend.downloads = [running(backend.attempts, current)];
  say(running(backend.attempts, current));
}
function complete(backend: Backend) {
  backend.downloads = [];
  backend.downloaded = true;
  say({ current: TOTAL, total: TOTAL, progress: 100, status: 'complete' });
}
function fail(backend: Backend, error: string) {
  backend.downloads = [{ model_name: MODEL, status: 'error', error, started_at: running(backend.attempts, 0).started_at }];
  say({ current: 0, total: 0, progress: 0, status: 'error', error });
}

/** The toast on screen: which one it is, its title and its text. */
function shownToast() {
  const el = screen.getByTestId('toaster').querySelector('[data-toast-id][data-state=open]');
  if (!el) return null;
  const title = el.querySelector('.grid > :first-child')?.textContent ?? '';
  return { id: el.getAttribute('data-toast-id'), title, text: el.textContent ?? '' };
}

const row = () => screen.getByTestId(`model-row-${MODEL}`);
const rowFailed = () => within(row()).queryByText('Error') !== null;

/** Presses Download or Retry in the model's dialog and waits until the page has the server's word that it started. */
async function start(backend: Backend, label: string) {
  fireEvent.click(row());
  const before = backend.attempts;
  fireEvent.click(await within(screen.getByRole('dialog')).findByRole('button', { name: label }));
  await waitFor(() => expect(backend.attempts).toBe(before + 1));
  await waitFor(() => expect(shownToast()?.text).toContain('Connecting to download...'));
}

/** Lets the held task list answer, and waits until the screen shows what it says (the attempt running). */
async function release(backend: Backend, hold: () => void) {
  backend.held = null;
  hold();
  await waitFor(() => expect(row()).toHaveTextContent('0 B / 11.0 MB (0%)'));
}

function holdTaskList(backend: Backend) {
  let open = () => {};
  backend.held = new Promise<void>((resolve) => (open = resolve));
  return () => open();
}

beforeEach(() => {
  installFakeEventSource();
  resetToastsForTest();
  useServerStore.setState({ serverUrl: URL0, customModelsDir: null });
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

type End = 'complete' | 'fail';
interface Case {
  name: string;
  /** A first attempt that failed before this one. */
  retry: boolean;
  /** The server's first word on the stream is the end: the model was copied before any stream opened. */
  fast?: boolean;
  end: End;
  /** The user leaves the Models page while the attempt runs. */
  leave?: boolean;
}

describe('one toast follows each download attempt, on the Models page or elsewhere', () => {
  it.each<Case>([
    { name: 'a first download that is over before its stream opens', retry: false, fast: true, end: 'complete' },
    { name: 'a first download that takes a while', retry: false, end: 'complete' },
    { name: 'a first download that fails', retry: false, end: 'fail' },
    { name: 'a retry after a failure that works', retry: true, end: 'complete' },
    { name: 'a retry after a failure that is over before its stream opens', retry: true, fast: true, end: 'complete' },
    { name: 'a retry after a failure that fails again', retry: true, end: 'fail' },
    { name: 'a first download, the page left while it runs', retry: false, end: 'complete', leave: true },
    { name: 'a first download that fails after the page was left', retry: false, end: 'fail', leave: true },
    { name: 'a retry, the page left while it runs', retry: true, end: 'complete', leave: true },
  ])('$name', async ({ retry, fast, end, leave }) => {
    const { backend, router } = mount();
    await screen.findByTestId(`model-row-${MODEL}`, {}, { timeout: 30_000 });

    if (retry) {
      await start(backend, 'Download');
      progress(backend, 2 * MB);
      fail(backend, 'Writing voices.bin failed (disk full?)');
      await waitFor(() => expect(rowFailed()).toBe(true));
      expect(shownToast()?.text).toContain(FAILED);
      fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Close' }));
    }

    // The task list is read again after the start; until it answers, the page shows what it knows.
    const answer = holdTaskList(backend);
    await start(backend, retry ? 'Retry Download' : 'Download');
    const toast = shownToast();
    expect(toast?.title).toBe(NAME);
    expect(rowFailed()).toBe(false);
    expect(screen.queryByTestId('problems-panel')).not.toBeInTheDocument();
    // The listing now shows the new attempt running, and the root layout's tracker takes it up with the page.
    await release(backend, answer);
    expect(FakeEventSource.open().filter((s) => s.url.endsWith(`/models/progress/${MODEL}`))).toHaveLength(1);

    if (!fast) {
      progress(backend, 4 * MB);
      expect(shownToast()).toMatchObject({ id: toast?.id, title: NAME });
      expect(shownToast()?.text).toContain('4.0 MB / 11.0 MB (36.4%)');
    }
    if (leave) {
      await act(() => router.navigate('/settings/about'));
      expect(screen.queryByTestId(`model-row-${MODEL}`)).not.toBeInTheDocument();
      progress(backend, 8 * MB);
      expect(shownToast()).toMatchObject({ id: toast?.id, title: NAME });
      expect(shownToast()?.text).toContain('8.0 MB / 11.0 MB (72.7%)');
    }

    const reads = backend.reads;
    if (end === 'complete') complete(backend);
    else fail(backend, 'Writing voices.bin failed again');
    const ending = end === 'complete' ? COMPLETE : FAILED;
    expect(shownToast()).toMatchObject({ id: toast?.id, title: NAME });
    expect(shownToast()?.text).toContain(ending);
    // The server names the models as changed, as it does when a download ends: the task list is read again and the
    // trackers go, and the toast keeps showing how the attempt ended.
    act(() => FakeEventSource.byUrl('/events/changes').emit({ kinds: ['models'] }));
    await waitFor(() => expect(backend.reads).toBeGreaterThan(reads));
    expect(shownToast()).toMatchObject({ id: toast?.id, title: NAME });
    expect(shownToast()?.text).toContain(ending);
    expect(FakeEventSource.open().filter((s) => s.url.includes('/models/progress/'))).toHaveLength(0);

    if (!leave) {
      if (end === 'complete') await waitFor(() => expect(within(row()).getByText('11.6 MB')).toBeInTheDocument());
      else await waitFor(() => expect(screen.getByTestId('problems-panel')).toHaveTextContent('Writing voices.bin failed again'));
    }
  });
});

describe('a download the app did not start', () => {
  it('an old failure shows nothing; the next attempt is followed to its end, under the listed name', async () => {
    const failed = { model_name: MODEL, status: 'error', error: 'disk full', started_at: running(1, 0).started_at };
    const { backend } = mount('/settings/about', [failed]);
    await waitFor(() => expect(backend.reads).toBeGreaterThan(0), { timeout: 30_000 });
    expect(shownToast()).toBeNull();
    expect(FakeEventSource.open().filter((s) => s.url.includes('/models/progress/'))).toHaveLength(0);

    // Another window, or a script, starts the model again; the server names the models as changed.
    backend.attempts = 2;
    backend.downloads = [running(2, 0)];
    act(() => FakeEventSource.byUrl('/events/changes').emit({ kinds: ['models'] }));
    await waitFor(() => expect(shownToast()?.text).toContain('Connecting to download...'));
    const toast = shownToast();
    expect(toast?.title).toBe(NAME);
    progress(backend, 4 * MB);
    expect(shownToast()).toMatchObject({ id: toast?.id, title: NAME });
    complete(backend);
    expect(shownToast()).toMatchObject({ id: toast?.id, title: NAME });
    expect(shownToast()?.text).toContain(COMPLETE);
  });
});
