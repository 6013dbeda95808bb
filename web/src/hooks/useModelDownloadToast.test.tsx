import { act, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/components/ui/toaster';
import { openEventStream } from '@/lib/sse/eventStream';
import { FakeEventSource, installFakeEventSource } from '@/test/fakeEventSource';
import { resetToastsForTest } from './use-toast';
import { describeProgress, useModelDownloadToast } from './useModelDownloadToast';

beforeEach(() => {
  installFakeEventSource();
  resetToastsForTest();
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function track(enabled = true, started = false) {
  const onComplete = vi.fn();
  const onError = vi.fn();
  render(<Toaster />);
  const hook = renderHook(
    (p: { enabled: boolean }) =>
      useModelDownloadToast({ modelName: 'qwen-tts-1.7B', displayName: 'Qwen TTS 1.7B', enabled: p.enabled, started, onComplete, onError }),
    { initialProps: { enabled } },
  );
  return { onComplete, onError, hook };
}

describe('download toast', () => {
  it.each([
    [{ status: 'downloading', filename: 'model.bin' }, 'model.bin'],
    [{ status: 'downloading' }, 'Downloading...'],
    [{ status: 'extracting' }, 'Extracting...'],
    [{ status: 'complete' }, 'Download complete'],
    [{ status: 'error' }, 'Download failed. See Problems panel for details.'],
    [{ status: 'queued' }, 'Processing...'],
  ])('status line of %o is %s', (event, line) => {
    expect(describeProgress({ current: 0, total: 0, progress: 0, ...event }).line).toBe(line);
  });

  it('does nothing while disabled', () => {
    track(false);
    expect(FakeEventSource.instances).toHaveLength(0);
  });

  it('shows progress with sizes, then completion, and closes its stream', async () => {
    const { onComplete, hook } = track();
    expect(screen.getByText('Connecting to download...')).toBeInTheDocument();
    expect(hook.result.current.isTracking).toBe(true);
    const es = FakeEventSource.byUrl('/models/progress/qwen-tts-1.7B');
    act(() => es.emit({ status: 'downloading', current: 1024 * 1024, total: 4 * 1024 * 1024, progress: 25, filename: 'a.bin' }));
    expect(screen.getByText('a.bin')).toBeInTheDocument();
    expect(screen.getByText('1.0 MB / 4.0 MB (25.0%)')).toBeInTheDocument();
    act(() => es.emit({ status: 'downloading', current: 4, total: 4, progress: 100 }));
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(es.closed).toBe(true);
    expect(screen.getByText('Download complete')).toBeInTheDocument();
    expect(hook.result.current.isTracking).toBe(false);
  });

  it('reports a failed download with its error, or "Unknown error"', () => {
    const { onError } = track();
    act(() => FakeEventSource.instances[0].emit({ status: 'error', current: 0, total: 0, progress: 0 }));
    expect(onError).toHaveBeenCalledWith('Unknown error');
    expect(FakeEventSource.instances[0].closed).toBe(true);
  });

  it('says it lost track when the stream fails', () => {
    const { onComplete, onError } = track();
    act(() => FakeEventSource.instances[0].fail());
    expect(screen.getByText('Failed to track download progress')).toBeInTheDocument();
    expect(onComplete).not.toHaveBeenCalled();
    expect(onError).not.toHaveBeenCalled();
  });

  it('closes the stream when disabled', () => {
    const { hook } = track();
    hook.rerender({ enabled: false });
    expect(FakeEventSource.instances[0].closed).toBe(true);
  });
});

describe('every download toast ends', () => {
  const spinnerGone = () => expect(screen.queryByText('Connecting to download...')).not.toBeInTheDocument();

  const progress = { status: 'downloading', current: 1, total: 4, progress: 25 };
  it.each<[string, (t: ReturnType<typeof track>) => void, (t: ReturnType<typeof track>) => void]>([
    // The generate box arms the toast for its request and disarms it when the request has ended.
    ['disarmed before any news', ({ hook }) => hook.rerender({ enabled: false }), () => {}],
    [
      'disarmed in the middle of a download',
      ({ hook }) => {
        act(() => FakeEventSource.instances[0].emit(progress));
        hook.rerender({ enabled: false });
      },
      () => expect(screen.queryByText('Downloading...')).not.toBeInTheDocument(),
    ],
    ['the tracker unmounted (the download left the task list)', ({ hook }) => hook.unmount(), () => {}],
    [
      'the model was installed already',
      () => act(() => FakeEventSource.instances[0].emit({ status: 'complete', current: 1, total: 1, progress: 100 })),
      ({ onComplete }) => {
        expect(onComplete).toHaveBeenCalledTimes(1);
        expect(screen.queryByText('Download complete')).not.toBeInTheDocument();
      },
    ],
  ])('%s', (_name, run, check) => {
    const t = track();
    expect(screen.getByText('Connecting to download...')).toBeInTheDocument();
    run(t);
    spinnerGone();
    check(t);
    expect(FakeEventSource.open()).toHaveLength(0);
  });

  it('a stream still waiting for a free connection ends with its toast as well', () => {
    const busy = [0, 1, 2].map((i) => openEventStream(`/generate/g${i}/status`, { onMessage: () => {} }));
    try {
      const { hook } = track();
      expect(FakeEventSource.open().some((s) => s.url.includes('/models/progress/'))).toBe(false);
      hook.rerender({ enabled: false });
      spinnerGone();
    } finally {
      busy.forEach((b) => b.close());
    }
    expect(FakeEventSource.open()).toHaveLength(0);
  });

  it('a download its caller started and that was over before the stream opened says so', () => {
    const { onComplete } = track(true, true);
    act(() => FakeEventSource.instances[0].emit({ status: 'complete', current: 1, total: 1, progress: 100 }));
    expect(screen.getByText('Download complete')).toBeInTheDocument();
    spinnerGone();
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(FakeEventSource.open()).toHaveLength(0);
  });

  it('a finished download keeps its result on screen until the toast times out, also after disarming', () => {
    const { hook } = track();
    act(() => FakeEventSource.instances[0].emit(progress));
    act(() => FakeEventSource.instances[0].emit({ status: 'complete', current: 4, total: 4, progress: 100 }));
    hook.rerender({ enabled: false });
    expect(screen.getByText('Download complete')).toBeInTheDocument();
  });
});

describe('one download, several followers', () => {
  // The Models page that started a download and the root layout's tracker of the running downloads.
  function follow(started: boolean) {
    const onComplete = vi.fn();
    const onError = vi.fn();
    const hook = renderHook(() =>
      useModelDownloadToast({ modelName: 'kokoro', displayName: 'Kokoro 82M', enabled: true, started, onComplete, onError }),
    );
    return { onComplete, onError, hook };
  }
  const toastIds = () =>
    [...screen.getByTestId('toaster').querySelectorAll('[data-toast-id][data-state=open]')].map((t) => t.getAttribute('data-toast-id'));

  it('share one toast and one stream, which go with the last of them', () => {
    render(<Toaster />);
    const page = follow(true);
    const tracker = follow(true);
    expect(FakeEventSource.open()).toHaveLength(1);
    const [id] = toastIds();
    page.hook.unmount();
    act(() => FakeEventSource.instances[0].emit({ status: 'downloading', current: 1, total: 4, progress: 25 }));
    expect(toastIds()).toEqual([id]);
    expect(screen.getByText('1 B / 4 B (25.0%)')).toBeInTheDocument();
    tracker.hook.unmount();
    expect(toastIds()).toEqual([]);
    expect(FakeEventSource.open()).toHaveLength(0);
    // Nothing of it is left for the next one.
    const next = follow(false);
    expect(FakeEventSource.open()).toHaveLength(1);
    expect(screen.getByText('Connecting to download...')).toBeInTheDocument();
    next.hook.unmount();
  });

  it.each([
    ['complete', { status: 'complete', current: 1, total: 1, progress: 100 }, 'Download complete'],
    [
      'error',
      { status: 'error', current: 0, total: 0, progress: 0, error: 'disk full' },
      'Download failed. See Problems panel for details.',
    ],
  ])('each is told how it ended (%s), once, in the one toast', (_name, event, line) => {
    render(<Toaster />);
    // The generate box arms its toast before it knows whether a download runs; the tracker knows one does.
    const box = follow(false);
    const tracker = follow(true);
    act(() => FakeEventSource.instances[0].emit(event));
    expect(screen.getByText(line)).toBeInTheDocument();
    expect(toastIds()).toHaveLength(1);
    for (const f of [box, tracker]) {
      expect(f.onComplete).toHaveBeenCalledTimes(event.status === 'complete' ? 1 : 0);
      if (event.status === 'error') expect(f.onError).toHaveBeenCalledExactlyOnceWith('disk full');
    }
    // The next follow of the model is a new download's.
    tracker.hook.unmount();
    box.hook.unmount();
    follow(true);
    expect(FakeEventSource.open()).toHaveLength(1);
  });
});
