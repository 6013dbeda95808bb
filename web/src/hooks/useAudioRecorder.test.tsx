import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PlatformProvider, createBrowserPlatform } from '@/platform';
import { recordingFile, useAudioRecorder } from './useAudioRecorder';

class FakeRecorder {
  static isTypeSupported = () => true;
  static last: FakeRecorder | null = null;
  state: 'inactive' | 'recording' = 'inactive';
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  constructor() {
    FakeRecorder.last = this;
  }
  start() {
    this.state = 'recording';
  }
  stop() {
    this.state = 'inactive';
    this.ondataavailable?.({ data: new Blob(['webm-bytes'], { type: 'audio/webm' }) });
    this.onstop?.();
  }
}

const track = { stop: vi.fn() };
const wrapper = ({ children }: { children: ReactNode }) => (
  <PlatformProvider platform={createBrowserPlatform()}>{children}</PlatformProvider>
);

beforeEach(() => {
  vi.useFakeTimers();
  track.stop.mockClear();
  vi.stubGlobal('MediaRecorder', FakeRecorder);
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: { getUserMedia: vi.fn(async () => ({ getTracks: () => [track] })) },
  });
  // Conversion decodes to one frame of silence.
  vi.stubGlobal(
    'AudioContext',
    class {
      decodeAudioData = async () => ({ numberOfChannels: 1, sampleRate: 8000, length: 1, getChannelData: () => new Float32Array(1) });
      close = async () => {};
    },
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function start(options: Parameters<typeof useAudioRecorder>[0]) {
  const hook = renderHook(() => useAudioRecorder(options), { wrapper });
  await act(() => hook.result.current.startRecording());
  return hook;
}

describe('useAudioRecorder', () => {
  it('stops by itself at the limit and delivers the take as WAV with its wall-clock length', async () => {
    const done = vi.fn();
    const { result } = await start({ maxDurationSeconds: 29, onRecordingComplete: done });
    expect(result.current.isRecording).toBe(true);
    await act(async () => vi.advanceTimersByTime(28_900));
    expect(result.current.isRecording).toBe(true);
    await act(async () => vi.advanceTimersByTime(200));
    expect(result.current.isRecording).toBe(false);
    await act(async () => vi.runOnlyPendingTimersAsync());
    expect(done).toHaveBeenCalledTimes(1);
    const [blob, seconds] = done.mock.calls[0];
    expect(blob.type).toBe('audio/wav');
    expect(seconds).toBeCloseTo(29, 0);
    expect(track.stop).toHaveBeenCalled();
  });

  it('runs without limit when none is given, and stop delivers', async () => {
    const done = vi.fn();
    const { result } = await start({ onRecordingComplete: done });
    await act(async () => vi.advanceTimersByTime(120_000));
    expect(result.current.isRecording).toBe(true);
    expect(result.current.duration).toBeCloseTo(120, 0);
    act(() => result.current.stopRecording());
    await act(async () => vi.runOnlyPendingTimersAsync());
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('delivers the WebM take when it cannot be converted', async () => {
    vi.stubGlobal(
      'AudioContext',
      class {
        decodeAudioData = async () => Promise.reject(new Error('no decoder'));
        close = async () => {};
      },
    );
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const done = vi.fn();
    const { result } = await start({ onRecordingComplete: done });
    act(() => result.current.stopRecording());
    await act(async () => vi.runOnlyPendingTimersAsync());
    expect(done.mock.calls[0][0].type).toBe('audio/webm');
  });

  it('cancel delivers nothing and resets the duration', async () => {
    const done = vi.fn();
    const { result } = await start({ onRecordingComplete: done });
    await act(async () => vi.advanceTimersByTime(1_000));
    act(() => result.current.cancelRecording());
    await act(async () => vi.runOnlyPendingTimersAsync());
    expect(done).not.toHaveBeenCalled();
    expect(result.current).toMatchObject({ isRecording: false, duration: 0 });
    expect(track.stop).toHaveBeenCalled();
  });

  it('records the plain stream when the processing constraints are refused', async () => {
    const getUserMedia = vi.mocked(navigator.mediaDevices.getUserMedia);
    getUserMedia.mockRejectedValueOnce(Object.assign(new Error('Invalid constraint'), { name: 'OverconstrainedError' }));
    const { result } = await start({});
    expect(result.current.isRecording).toBe(true);
    expect(getUserMedia.mock.calls.map((c) => c[0])).toEqual([
      { audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } },
      { audio: true },
    ]);
  });

  it('reports a refused microphone and stays idle', async () => {
    vi.mocked(navigator.mediaDevices.getUserMedia).mockRejectedValueOnce(new Error('Permission denied'));
    const { result } = await start({});
    expect(result.current).toMatchObject({ isRecording: false, error: 'Permission denied' });
  });
});

describe('recorded take files', () => {
  it.each([
    ['audio/wav', 'recording-42.wav', 'audio/wav'],
    ['audio/webm', 'recording-42.webm', 'audio/webm'],
  ])('a %s take is named %s', (type, name, fileType) => {
    const file = recordingFile(new Blob(['x'], { type }), 3.5, 42);
    expect([file.name, file.type, file.recordedDuration]).toEqual([name, fileType, 3.5]);
  });
});
