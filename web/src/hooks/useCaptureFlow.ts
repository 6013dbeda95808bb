import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';
import { apiClient } from '@/lib/api/client';
import { statusOf } from '@/lib/api/errors';
import type { Capture, CaptureSource } from '@/lib/api/types';
import { KeptTakes, mayTryAgain, type HeldWhere } from '@/lib/audio/keptTakes';
import { addCaptureToCache, invalidateAfter } from '@/lib/query';
import { usePlatform } from '@/platform';
import { INITIAL_PILL, PillMachine, type PillEffect, type PillModel } from '@/lib/pill/pillMachine';
import { LIVE_SAMPLE_RATE, LiveTranscription } from '@/lib/audio/liveTranscription';
import { traceDictation } from '@/lib/dictationTrace';

/** The microphone recorder the flow records with (the shared audio recorder hook). */
export interface RecorderApi {
  isRecording: boolean;
  duration: number;
  error: string | null;
  startRecording: () => void | Promise<void>;
  stopRecording: () => void;
}
export interface UseRecorderOptions {
  onRecordingComplete: (blob: Blob, seconds: number) => void;
  /** A take that ended early with the recorder's error; what it holds is kept as a capture, never pasted. */
  onRecordingFailed?: (blob: Blob, seconds: number) => void;
  /** The samples while the take runs, where the recorder can give them. */
  onAudio?: (samples: Int16Array, sampleRate: number) => void;
  sampleRate?: number;
}
export type UseRecorder = (options: UseRecorderOptions) => RecorderApi;

export interface CaptureFlowOptions {
  onCaptureCreated?: (capture: Capture) => void;
  onFinalText?: (text: string, capture: Capture, allowAutoPaste: boolean) => void;
  /** The microphone recorder hook; the same hook on every render. */
  useRecorder: UseRecorder;
}

function extensionFor(type: string): string {
  if (type.includes('wav')) return 'wav';
  if (type.includes('webm')) return 'webm';
  return 'bin';
}

/** What an event's sender hands to the effects it causes. */
interface FlowContext {
  blob?: Blob;
  capture?: Capture;
  text?: string;
}

/**
 * What became of the take the app waited for as it closed: none was under way, the backend stored it, the page holds
 * it until the backend is back (on disk, or only in its memory, which the close loses), the backend refused it for
 * good, or it was too short to keep.
 */
export type TakeFate = 'none' | 'stored' | 'held' | 'held-in-memory' | 'refused' | 'too-short';

const messageOf = (e: unknown): string => (e instanceof Error ? e.message : typeof e === 'string' ? e : '');

/** The pill's words for a take kept without its text: short enough for the pill, in the interface's language. */
export function keptMessage(t: TFunction, capture: Capture): string {
  const error = capture.transcription_error;
  if (error?.kind === 'language') {
    const code = capture.language ?? '';
    const language = t(`settings.captures.transcription.language.${code}`, { defaultValue: code });
    return t('captures.pill.keptLanguage', { language });
  }
  if (error?.kind === 'busy') return t('captures.pill.keptBusy');
  if (error?.kind === 'interrupted') return t('captures.pill.keptUnheard');
  return t('captures.pill.keptFailed');
}

/**
 * The pill's words for a take held in the page after a send that may be tried again: no answer came (the server is
 * down or unreachable), or the server answered that it could not store the take now (a full disk, a failure, busy),
 * in which case its own reason is said. A take that could be written nowhere lasting is said to be held only while
 * the app stays open.
 */
function keptInPageMessage(t: TFunction, error: unknown, where: HeldWhere = 'disk'): string {
  const status = statusOf(error);
  const reason = status === undefined ? t('captures.pill.serverGone') : messageOf(error) || `HTTP ${status}`;
  if (where === 'memory') return t('captures.pill.keptInMemory', { reason });
  if (status === undefined) return t('captures.pill.keptInPage');
  return t('captures.pill.keptByServer', { reason });
}

/**
 * Microphone take → new capture (transcribed by the backend) → optional refinement → final text, with the
 * pill's state and timers. One instance per screen.
 */
export function useCaptureFlow({ onCaptureCreated, onFinalText, useRecorder }: CaptureFlowOptions) {
  const client = useQueryClient();
  const platform = usePlatform();
  const { t } = useTranslation();
  const tRef = useRef(t);
  tRef.current = t;
  const [model, setModel] = useState<PillModel>(INITIAL_PILL);
  const [isUploading, setUploading] = useState(false);
  const [isRefining, setRefining] = useState(false);
  const callbacks = useRef({ onCaptureCreated, onFinalText });
  callbacks.current = { onCaptureCreated, onFinalText };
  const allowAutoPaste = useRef(true);
  // The microphone opens asynchronously; a stop that arrives meanwhile must still end the take.
  const starting = useRef(false);
  const stopWhenStarted = useRef(false);
  const machineRef = useRef<PillMachine<FlowContext> | null>(null);
  // Creates under way, and who waits for the take to be stored (see finishTake).
  const uploading = useRef(0);
  const settleWaiters = useRef<((fate: TakeFate) => void)[]>([]);
  // What became of the last take that settled since the close asked (see finishTake).
  const fate = useRef<TakeFate>('none');
  // `recordingOver`: called as the recorder hands over its take, before its own state says it stopped.
  const settleIfIdle = (recordingOver = false) => {
    if (uploading.current > 0 || starting.current || (!recordingOver && recorderRef.current?.isRecording)) return;
    const waiters = settleWaiters.current;
    settleWaiters.current = [];
    for (const done of waiters) done(fate.current);
  };
  const settleRef = useRef(settleIfIdle);
  settleRef.current = settleIfIdle;
  const recorderRef = useRef<RecorderApi | null>(null);

  // The refine step of a stored take, whenever it was stored: every screen hears of the refined text.
  const refineStored = useCallback(
    async (captureId: string) => {
      const refined = await apiClient.refineCapture(captureId, {});
      traceDictation('refined');
      void invalidateAfter.captures(client);
      void platform.shell.emit('capture:updated', { id: captureId });
      return refined;
    },
    [client, platform],
  );
  const refineStoredRef = useRef(refineStored);
  refineStoredRef.current = refineStored;

  const refine = useCallback(
    async (captureId: string) => {
      setRefining(true);
      try {
        const refined = await refineStored(captureId);
        const text = refined.transcript_refined ?? refined.transcript_raw;
        machine().dispatch({ type: 'refined' }, { capture: refined, text });
      } catch (e) {
        machine().dispatch({ type: 'refineFailed', message: messageOf(e) });
      } finally {
        setRefining(false);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [refineStored],
  );

  // The running take's head start at the backend's recogniser.
  const live = useRef<LiveTranscription | null>(null);

  // Captures this page has told the screens of; one told again has changed (a kept take that got its words later).
  const announced = useRef(new Set<string>());
  // A stored capture that no screen of this page asked for (a kept take the backend took in later).
  const announce = (capture: Capture) => {
    if (announced.current.has(capture.id)) {
      void invalidateAfter.captures(client);
      void platform.shell.emit('capture:updated', { id: capture.id });
      return;
    }
    announced.current.add(capture.id);
    void addCaptureToCache(client, capture);
    void platform.shell.emit('capture:created', { capture });
    callbacks.current.onCaptureCreated?.(capture);
  };
  const announceRef = useRef(announce);
  announceRef.current = announce;
  // A kept take the backend took in later goes through the refine step a take stored at once goes through, when
  // its capture asks for it (one that was refined already, by another page, is not asked again). It is never
  // pasted and the pill does not show it: by then the user has moved on.
  const storedLater = (capture: Capture) => {
    announceRef.current(capture);
    if (capture.auto_refine !== true || capture.transcription_error || capture.transcript_refined) return;
    void refineStoredRef.current(capture.id).catch((e) => console.warn('[dictate] refining a take stored later failed:', e));
  };
  const storedLaterRef = useRef(storedLater);
  storedLaterRef.current = storedLater;
  const keptRef = useRef<KeptTakes | null>(null);
  const kept = (): KeptTakes => {
    keptRef.current ??= new KeptTakes(
      (file, source, recordedAt, takeId) =>
        apiClient.createCapture(file, { source, recorded_at: recordedAt, take_id: takeId }),
      (capture) => storedLaterRef.current(capture),
    );
    return keptRef.current;
  };

  const create = useCallback(
    async (file: File, source: CaptureSource, transcription?: string | null, take = false) => {
      setUploading(true);
      uploading.current += 1;
      // A take exists nowhere else: it is held where it outlives the page until the backend has stored it.
      const recordedAt = Date.now();
      const held = take ? kept().hold(file, source, recordedAt) : null;
      let released: Promise<void> | undefined;
      try {
        traceDictation(transcription ? 'upload-with-session' : 'upload');
        const capture = await apiClient.createCapture(file, {
          source,
          transcription: transcription ?? undefined,
          recorded_at: take ? recordedAt : undefined,
          take_id: held?.id,
        });
        traceDictation('created');
        if (take) fate.current = 'stored';
        // Stored without its words because they were cut off: the copy stays until they come.
        released = held && kept().keepsForItsWords(held, capture) ? held.keep().then(() => {}) : held?.done();
        announceRef.current(capture);
        if (keptRef.current?.holding) void keptRef.current.flush();
        if (capture.transcription_error) {
          // Kept with its audio and no words: the pill says why, nothing is refined or pasted.
          machine().dispatch({ type: 'kept', message: keptMessage(tRef.current, capture) });
          return;
        }
        allowAutoPaste.current = capture.allow_auto_paste === true;
        machine().dispatch(
          { type: 'created', autoRefine: capture.auto_refine === true },
          { capture, text: capture.transcript_raw },
        );
      } catch (e) {
        // The session that heard the take is the backend's to drop only once the capture names it.
        if (transcription) void apiClient.closeTranscriptionSession(transcription).catch(() => {});
        if (held && mayTryAgain(e)) {
          // The pill says the take is kept once it is, and where.
          const where = held.keep();
          released = where.then(() => {});
          const place = await where;
          fate.current = place === 'memory' ? 'held-in-memory' : 'held';
          traceDictation('kept-in-page');
          machine().dispatch({ type: 'kept', message: keptInPageMessage(tRef.current, e, place) });
          return;
        }
        released = held?.done();
        if (take) fate.current = 'refused';
        machine().dispatch({ type: 'createFailed', message: messageOf(e) });
      } finally {
        setUploading(false);
        // Whoever waits for the take (the app closing) waits for its held copy too.
        await released;
        uploading.current -= 1;
        settleRef.current();
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [client, platform],
  );

  const runEffect = (effect: PillEffect, ctx: FlowContext | undefined) => {
    switch (effect.type) {
      case 'startRecorder': {
        void live.current?.discard();
        live.current = new LiveTranscription();
        starting.current = true;
        stopWhenStarted.current = false;
        void Promise.resolve(recorderRef.current?.startRecording()).finally(() => {
          starting.current = false;
        });
        break;
      }
      case 'upload': {
        const blob = ctx?.blob;
        if (!blob) return;
        const name = `dictation-${Date.now()}.${extensionFor(blob.type)}`;
        const transcription = live.current?.finish() ?? null;
        live.current = null;
        void create(new File([blob], name, { type: blob.type }), 'dictation', transcription, true);
        break;
      }
      case 'refine':
        if (ctx?.capture) void refine(ctx.capture.id);
        break;
      case 'finalText': {
        const { capture, text } = ctx ?? {};
        if (capture && text) callbacks.current.onFinalText?.(text, capture, allowAutoPaste.current);
        break;
      }
    }
  };
  const runEffectRef = useRef(runEffect);
  runEffectRef.current = runEffect;

  function machine(): PillMachine<FlowContext> {
    if (!machineRef.current) {
      machineRef.current = new PillMachine<FlowContext>(setModel, (e, ctx) => runEffectRef.current(e, ctx));
    }
    return machineRef.current;
  }

  // A take whose microphone failed mid-way: the pill already shows the recorder's error; what was said is kept
  // in the Captures list, and nothing is pasted.
  const keepPartial = async (blob: Blob) => {
    void live.current?.discard();
    live.current = null;
    const recordedAt = Date.now();
    const file = new File([blob], `dictation-${recordedAt}.${extensionFor(blob.type)}`, { type: blob.type });
    uploading.current += 1;
    const held = kept().hold(file, 'dictation', recordedAt);
    try {
      const capture = await apiClient.createCapture(file, {
        source: 'dictation',
        recorded_at: recordedAt,
        take_id: held.id,
      });
      if (kept().keepsForItsWords(held, capture)) await held.keep();
      else await held.done();
      fate.current = 'stored';
      announceRef.current(capture);
    } catch (e) {
      if (mayTryAgain(e)) {
        fate.current = (await held.keep()) === 'memory' ? 'held-in-memory' : 'held';
      } else {
        await held.done();
        fate.current = 'refused';
        console.warn('[dictate] keeping the interrupted take failed:', e);
      }
    } finally {
      uploading.current -= 1;
      settleRef.current(true);
    }
  };

  const recorder = useRecorder({
    onRecordingComplete: (blob, seconds) => {
      traceDictation('recorded');
      const step = machine();
      step.dispatch({ type: 'recorded', size: blob.size, seconds }, { blob });
      // Too short to upload: the head start is dropped with it.
      if (step.model.pill !== 'transcribing') {
        void live.current?.discard();
        live.current = null;
        fate.current = 'too-short';
      }
      settleIfIdle(true);
    },
    onRecordingFailed: (blob) => void keepPartial(blob),
    onAudio: (samples, rate) => live.current?.push(samples, rate),
    sampleRate: LIVE_SAMPLE_RATE,
  });
  recorderRef.current = recorder;

  useEffect(() => {
    if (recorder.isRecording) {
      starting.current = false;
      if (stopWhenStarted.current) {
        stopWhenStarted.current = false;
        recorder.stopRecording();
      }
    }
  }, [recorder.isRecording, recorder]);

  useEffect(() => {
    if (recorder.error) {
      void live.current?.discard();
      live.current = null;
      starting.current = false;
      stopWhenStarted.current = false;
      machine().dispatch({ type: 'recorderError', message: recorder.error });
      settleIfIdle(true);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [recorder.error]);

  useEffect(() => {
    if (model.pill === 'error') traceDictation('error', { message: model.errorMessage });
  }, [model.pill, model.errorMessage]);

  // Takes held from before are offered again: they may be all that is left of a run of the app that ended.
  useEffect(() => {
    kept().resume();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(
    () => () => {
      machineRef.current?.dispose();
      keptRef.current?.dispose();
      void live.current?.discard();
    },
    [],
  );

  const startRecording = useCallback(() => {
    if (recorderRef.current?.isRecording || starting.current) return;
    machine().dispatch({ type: 'start' });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const stopRecording = useCallback(() => {
    if (recorderRef.current?.isRecording) recorderRef.current.stopRecording();
    else if (starting.current) stopWhenStarted.current = true;
  }, []);

  const isRecording = recorder.isRecording;
  return {
    pillState: model.pill,
    pillElapsedMs: model.pill === 'recording' ? Math.round(recorder.duration * 1000) : model.elapsedMs,
    errorMessage: model.errorMessage,
    isRecording,
    /** The microphone is opening: a take was asked for and has not begun recording yet. */
    isStarting: () => starting.current,
    isUploading,
    isRefining,
    startRecording,
    stopRecording,
    toggleRecording: () => (recorderRef.current?.isRecording || starting.current ? stopRecording() : startRecording()),
    dismissError: () => machine().dispatch({ type: 'dismiss' }),
    /**
     * Ends a take under way and settles once it is stored (or kept in the page, or dropped as too short) with what
     * became of it; at once when there is none.
     */
    finishTake: () =>
      new Promise<TakeFate>((resolve) => {
        fate.current = 'none';
        settleWaiters.current.push(resolve);
        if (recorderRef.current?.isRecording) recorderRef.current.stopRecording();
        else if (starting.current) stopWhenStarted.current = true;
        else settleIfIdle();
      }),
    uploadFile: (file: File, source: CaptureSource) => create(file, source),
    refine,
  };
}
