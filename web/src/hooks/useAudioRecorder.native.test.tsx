import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PlatformProvider, createBrowserPlatform, type Platform } from '@/platform';
import { decodePcm } from '@/lib/audio/nativeTake';
import { useAudioRecorder, type AudioRecorderOptions } from './useAudioRecorder';

// In the app the shell records: a fake shell hands out the take's samples piece by piece, as
// read_microphone_take and stop_microphone_take do.
interface FakeTake {
  queued: number[][];
  recording: boolean;
  error: string | null;
  total: number;
}

const b64 = (samples: number[]) => {
  const bytes = new Uint8Array(samples.length * 2);
  samples.forEach((s, i) => new DataView(bytes.buffer).setInt16(i * 2, s, true));
  return btoa(String.fromCharCode(...bytes));
};

let take: FakeTake;
const calls: Array<[string, Record<string, unknown> | undefined]> = [];

function shellPlatform(): Platform {
  const base = createBrowserPlatform();
  const piece = () => {
    const samples = take.queued.flat();
    take.queued = [];
    take.total += samples.length;
    return { audio: b64(samples), sampleRate: 16000, total: take.total, recording: take.recording, error: take.error };
  };
  return {
    ...base,
    metadata: { ...base.metadata, isNativeShell: true },
    shell: {
      ...base.shell,
      invoke: (async (cmd: string, args?: Record<string, unknown>) => {
        calls.push([cmd, args]);
        if (cmd === 'start_microphone_take') return null;
        if (cmd === 'stop_microphone_take') take.recording = false;
        return piece();
      }) as Platform['shell']['invoke'],
    },
  };
}

const render = (options: AudioRecorderOptions) => {
  const platform = shellPlatform();
  const wrapper = ({ children }: { children: ReactNode }) => <PlatformProvider platform={platform}>{children}</PlatformProvider>;
  return renderHook(() => useAudioRecorder(options), { wrapper });
};

async function wavSamples(blob: Blob): Promise<number[]> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  const view = new DataView(bytes.buffer);
  expect(view.getUint16(22, true)).toBe(1);
  expect(view.getUint32(24, true)).toBe(16000);
  return Array.from(decodePcm(btoa(String.fromCharCode(...bytes.subarray(44)))));
}

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
  take = { queued: [], recording: true, error: null, total: 0 };
});
afterEach(() => vi.useRealTimers());

describe('useAudioRecorder in the app', () => {
  it("reads the chord's take while it runs and hands over all of it at the stop", async () => {
    const onRecordingComplete = vi.fn();
    const onAudio = vi.fn();
    take.queued.push([1, -2]);
    const { result } = render({ take: 'hotkey', onRecordingComplete, onAudio });
    await act(() => result.current.startRecording());
    expect(result.current.isRecording).toBe(true);
    expect(calls.map(([c]) => c)).not.toContain('start_microphone_take');
    take.queued.push([3]);
    await act(async () => vi.advanceTimersByTimeAsync(100));
    take.queued.push([-32768, 32767]);
    await act(async () => {
      result.current.stopRecording();
      await vi.runAllTimersAsync();
    });
    expect(calls.every(([, a]) => a?.take === 'hotkey')).toBe(true);
    expect(onAudio.mock.calls.map(([s]) => Array.from(s as Int16Array))).toEqual([[1, -2], [3], [-32768, 32767]]);
    expect(onRecordingComplete).toHaveBeenCalledTimes(1);
    const [blob, seconds] = onRecordingComplete.mock.calls[0];
    expect(await wavSamples(blob)).toEqual([1, -2, 3, -32768, 32767]);
    expect(seconds).toBeCloseTo(5 / 16000);
  });

  it('starts a take of its own at the asked rate', async () => {
    const { result } = render({ sampleRate: 16000 });
    await act(() => result.current.startRecording());
    expect(calls[0]).toEqual(['start_microphone_take', { sampleRate: 16000 }]);
    expect(calls[1]).toEqual(['read_microphone_take', {}]);
  });

  it('shows why a take never began, and records nothing', async () => {
    take = { queued: [], recording: false, error: 'No microphone found.', total: 0 };
    const onRecordingComplete = vi.fn();
    const { result } = render({ take: 'hotkey', onRecordingComplete });
    await act(() => result.current.startRecording());
    expect(result.current.isRecording).toBe(false);
    expect(result.current.error).toBe('No microphone found.');
    expect(onRecordingComplete).not.toHaveBeenCalled();
  });

  it('ends a take whose microphone went away with the reason, handing over what it recorded as failed', async () => {
    const onRecordingComplete = vi.fn();
    const onRecordingFailed = vi.fn();
    take.queued.push([5, 6]);
    const { result } = render({ take: 'hotkey', onRecordingComplete, onRecordingFailed });
    await act(() => result.current.startRecording());
    take.queued.push([7]);
    take.recording = false;
    take.error = 'The microphone stopped recording';
    await act(async () => vi.advanceTimersByTimeAsync(300));
    expect(result.current.isRecording).toBe(false);
    expect(result.current.error).toBe('The microphone stopped recording');
    expect(onRecordingComplete).not.toHaveBeenCalled();
    expect(onRecordingFailed).toHaveBeenCalledTimes(1);
    expect(await wavSamples(onRecordingFailed.mock.calls[0][0])).toEqual([5, 6, 7]);
  });
});
