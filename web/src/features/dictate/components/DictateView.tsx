import { useCallback, useEffect, useLayoutEffect, useRef } from 'react';
import { useAudioRecorder } from '@/hooks/useAudioRecorder';
import { usePlatform } from '@/platform';
import { useCaptureFlow, type UseRecorder } from '@/hooks/useCaptureFlow';
import { useSpeakDisplay } from '../hooks/useSpeakDisplay';
import { DictationPill } from '@/components/pill/DictationPill';
import { traceDictation } from '@/lib/dictationTrace';

/** The take the shell began the moment the chord went down: the pill reads it rather than opening a microphone. */
const useChordRecorder: UseRecorder = (options) => useAudioRecorder({ ...options, take: 'hotkey' });

/** How long the hide waits for frames at most (a window the system does not draw gets none). */
export const PAINT_WAIT_MS = 100;

/** Calls `then` once what the page shows now has been painted; answers a cancel. */
function afterPaint(then: () => void): () => void {
  let done = false;
  let frame = 0;
  const finish = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(fallback);
    then();
  };
  // The frame after next: the first callback runs before its frame is painted.
  frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(finish);
  });
  const fallback = setTimeout(finish, PAINT_WAIT_MS);
  return () => {
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(fallback);
  };
}

/** The pill window's page. It renders its own small tree: no router, no boot, no server start. */
export function DictateView({ useRecorder = useChordRecorder }: { useRecorder?: UseRecorder } = {}) {
  const platform = usePlatform();
  const focus = useRef<unknown>(null);

  const onFinalText = useCallback(
    (text: string, _capture: unknown, allowAutoPaste: boolean) => {
      const snapshot = focus.current;
      focus.current = null;
      if (allowAutoPaste !== true || snapshot === null || snapshot === undefined || text.trim() === '') return;
      traceDictation('paste');
      platform.shell.invoke('paste_final_text', { text, focus: snapshot }).then(() => traceDictation('pasted'), (e) => {
        const message = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
        if (message.toLowerCase().includes('accessibility')) void platform.shell.emit('system:accessibility-missing');
        console.warn('[dictate] paste_final_text failed:', e);
      });
    },
    [platform],
  );

  const flow = useCaptureFlow({ onFinalText, useRecorder });
  const speak = useSpeakDisplay();
  const flowRef = useRef(flow);
  flowRef.current = flow;
  const hideSent = useRef(false);

  // The window is see-through around the pill.
  useLayoutEffect(() => {
    const html = document.documentElement.style.background;
    const body = document.body.style.background;
    document.documentElement.style.background = 'transparent';
    document.body.style.background = 'transparent';
    return () => {
      document.documentElement.style.background = html;
      document.body.style.background = body;
    };
  }, []);

  useEffect(() => {
    const offStart = platform.shell.listen<{ focus?: unknown } | null>('dictate:start', (payload) => {
      focus.current = payload?.focus ?? null;
      flowRef.current.startRecording();
    });
    // A stop while the microphone is still opening ends the take as soon as it has begun.
    const offStop = platform.shell.listen('dictate:stop', () => {
      traceDictation('stop');
      if (flowRef.current.isRecording || flowRef.current.isStarting()) flowRef.current.stopRecording();
    });
    // The app is closing: the take under way is ended and stored before the shell goes on; nothing is pasted
    // into a window the user has left. The answer says what became of the take, for the shell's log.
    const offKeep = platform.shell.listen('dictate:keep', () => {
      traceDictation('keep');
      focus.current = null;
      void flowRef.current.finishTake().then((take) => void platform.shell.emit('dictate:kept', { take }));
    });
    return () => {
      offStart();
      offStop();
      offKeep();
    };
  }, [platform]);

  const displayed = speak.active ? 'speaking' : flow.pillState;
  const clock = speak.active ? speak.elapsedMs : flow.pillElapsedMs;

  // The shell hides the window only once the page has painted it empty. A window hidden with the pill still on it
  // kept that last picture (the previous take's label and time, half faded) and showed it again at the next take
  // until the page had drawn over it.
  // Drawn without a GPU the window cannot fade (a transparent paint leaves what was there, see index.css): the
  // pill at rest, invisible by then, is hidden at once.
  useEffect(() => {
    const cannotFade = document.documentElement.classList.contains('software-drawing');
    const gone = displayed === 'hidden' || (displayed === 'rest' && cannotFade);
    if (!gone) {
      // The shell shows the window for a take before the page hears of it: a hide this page sent before it had
      // anything to show (the first one, as the page loads, above all) can reach the shell after that show and keep
      // the pill hidden for the whole take, so the page asks for it again. Speech shows the window itself once it
      // plays.
      if (hideSent.current && displayed !== 'speaking') {
        hideSent.current = false;
        void platform.shell.emit('dictate:show');
      }
      return;
    }
    return afterPaint(() => {
      hideSent.current = true;
      void platform.shell.emit('dictate:hide');
    });
  }, [displayed, platform]);

  return (
    <div className="flex h-screen w-screen items-center justify-center px-3" data-testid="dictate-view">
      {displayed !== 'hidden' && (
        <DictationPill
          state={displayed}
          elapsedMs={clock}
          errorMessage={flow.errorMessage}
          onDismiss={flow.dismissError}
          onStop={displayed === 'recording' ? flow.stopRecording : undefined}
        />
      )}
    </div>
  );
}
