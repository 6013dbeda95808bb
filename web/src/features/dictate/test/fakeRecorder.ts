import { useState } from 'react';
import type { RecorderApi, UseRecorder } from '@/hooks/useCaptureFlow';

/**
 * A microphone stand-in the test drives: `opened()` makes a pending start begin recording, `finish` delivers
 * the take that a stop produces, `fail` reports a recorder error.
 */
export class FakeRecorder {
  starts = 0;
  stops = 0;
  /** When false, a start waits for `opened()` as a real microphone does. */
  opensAtOnce = true;
  private set: ((s: Partial<RecorderApi>) => void) | null = null;
  private onComplete: ((blob: Blob, seconds: number) => void) | null = null;
  private resolveStart: (() => void) | null = null;
  state: Pick<RecorderApi, 'isRecording' | 'duration' | 'error'> = { isRecording: false, duration: 0, error: null };

  hook: UseRecorder = ({ onRecordingComplete }) => {
    const [state, setState] = useState(this.state);
    this.onComplete = onRecordingComplete;
    this.set = (s) => {
      this.state = { ...this.state, ...s };
      setState(this.state);
    };
    return {
      ...state,
      startRecording: () => {
        this.starts++;
        this.set?.({ error: null, duration: 0 });
        return new Promise<void>((resolve) => {
          this.resolveStart = () => {
            this.set?.({ isRecording: true });
            resolve();
          };
          if (this.opensAtOnce) this.opened();
        });
      },
      stopRecording: () => {
        this.stops++;
        this.set?.({ isRecording: false });
      },
    };
  };

  opened() {
    const r = this.resolveStart;
    this.resolveStart = null;
    r?.();
  }

  tick(seconds: number) {
    this.set?.({ duration: seconds });
  }

  finish(seconds: number, blob: Blob = new Blob([new Uint8Array(64)], { type: 'audio/wav' })) {
    this.onComplete?.(blob, seconds);
  }

  fail(message: string) {
    this.set?.({ isRecording: false, error: message });
  }
}
