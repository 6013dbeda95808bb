import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PlatformProvider, createBrowserPlatform } from '@/platform';
import { preparePcmContext, startPcmTake } from '@/lib/audio/takes';
import { useAudioRecorder } from './useAudioRecorder';

// A web view without MediaRecorder (WebKitGTK): the hook records through the PCM take, whose audio context is
// made ready while the microphone opens.
vi.mock('@/lib/audio/takes', () => ({
  startMediaRecorderTake: vi.fn(),
  preparePcmContext: vi.fn(),
  startPcmTake: vi.fn(),
}));

const wrapper = ({ children }: { children: ReactNode }) => (
  <PlatformProvider platform={createBrowserPlatform()}>{children}</PlatformProvider>
);
const close = vi.fn();
let openMicrophone: (stream: MediaStream) => void;
let refuseMicrophone: (error: Error) => void;

beforeEach(() => {
  vi.useFakeTimers();
  close.mockClear();
  vi.stubGlobal('MediaRecorder', undefined);
  vi.mocked(preparePcmContext).mockReturnValue({ context: {} as AudioContext, ready: Promise.resolve(), close });
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: {
      getUserMedia: vi.fn(
        () =>
          new Promise<MediaStream>((resolve, reject) => {
            openMicrophone = resolve;
            refuseMicrophone = reject;
          }),
      ),
    },
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.clearAllMocks();
});

describe('useAudioRecorder without MediaRecorder', () => {
  it('prepares the audio context while the microphone opens, and counts the take from its first sound', async () => {
    const done = vi.fn();
    const { result } = renderHook(() => useAudioRecorder({ onRecordingComplete: done }), { wrapper });
    let starting!: Promise<void>;
    act(() => {
      starting = result.current.startRecording();
    });
    await act(async () => vi.advanceTimersByTimeAsync(0));
    // The microphone has not answered yet, the context is already on its way.
    expect(preparePcmContext).toHaveBeenCalledTimes(1);
    expect(startPcmTake).not.toHaveBeenCalled();

    // The first sound came 1.5 s before the take could report it.
    vi.mocked(startPcmTake).mockImplementation(async () => ({
      startedAt: Date.now() - 1500,
      stop: async () => new Blob(['RIFF'], { type: 'audio/wav' }),
      cancel: () => {},
    }));
    const stream = { getTracks: () => [{ stop: vi.fn() }] } as unknown as MediaStream;
    await act(async () => {
      openMicrophone(stream);
      await starting;
    });
    expect(vi.mocked(startPcmTake).mock.calls[0][1]).toBe(vi.mocked(preparePcmContext).mock.results[0].value);
    expect(result.current.isRecording).toBe(true);

    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(result.current.duration).toBeCloseTo(2.5, 1);
    act(() => result.current.stopRecording());
    await act(async () => vi.runOnlyPendingTimersAsync());
    expect(done.mock.calls[0][1]).toBeCloseTo(2.5, 1);
    expect(close).not.toHaveBeenCalled();
  });

  it('closes the prepared context when the microphone is refused', async () => {
    const { result } = renderHook(() => useAudioRecorder({}), { wrapper });
    let starting!: Promise<void>;
    act(() => {
      starting = result.current.startRecording();
    });
    await act(async () => vi.advanceTimersByTimeAsync(0));
    await act(async () => {
      refuseMicrophone(new Error('Permission denied'));
      await starting;
    });
    expect(close).toHaveBeenCalledTimes(1);
    expect(startPcmTake).not.toHaveBeenCalled();
    expect(result.current).toMatchObject({ isRecording: false, error: 'Permission denied' });
  });
});
