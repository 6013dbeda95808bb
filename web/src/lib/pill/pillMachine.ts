// The capture flow's pill as a pure state machine: every event gives the next state and the side effects to
// carry out (timers, recorder, requests). The flow hook runs the effects; tests drive it with a table.

export type PillState = 'hidden' | 'recording' | 'transcribing' | 'refining' | 'speaking' | 'completed' | 'rest' | 'error';
export type FlowPillState = Exclude<PillState, 'speaking'>;

export const COMPLETED_MS = 2000;
export const REST_MS = 900;
export const ERROR_MS = 6000;
export const SHORT_ERROR_MS = 2000;
export const MIN_RECORDING_SECONDS = 0.5;
export const TOO_SHORT_TEXT = 'Recording too short, canceled';
export const UPLOAD_FAILED_TEXT = 'Upload failed';
export const REFINE_FAILED_TEXT = 'Refinement failed';
export const ERROR_FALLBACK_TEXT = 'Something went wrong';

export interface PillModel {
  pill: FlowPillState;
  /** The clock when not recording: the last recording's length. */
  elapsedMs: number;
  errorMessage: string | null;
}

export const INITIAL_PILL: PillModel = { pill: 'hidden', elapsedMs: 0, errorMessage: null };

export type PillEvent =
  | { type: 'start' }
  | { type: 'recorded'; size: number; seconds: number | null | undefined }
  | { type: 'recorderError'; message: string }
  | { type: 'created'; autoRefine: boolean }
  | { type: 'createFailed'; message: string }
  /** The take is kept (as a capture without words, or in the page until the backend takes it): nothing to paste. */
  | { type: 'kept'; message: string }
  | { type: 'refined' }
  | { type: 'refineFailed'; message: string }
  | { type: 'completionTimer' }
  | { type: 'errorTimer' }
  | { type: 'dismiss' };

export type TimerName = 'completion' | 'error';

export type PillEffect =
  | { type: 'cancelTimer'; timer: TimerName }
  | { type: 'startTimer'; timer: TimerName; ms: number }
  | { type: 'startRecorder' }
  | { type: 'upload' }
  | { type: 'refine' }
  | { type: 'finalText' };

export interface PillStep {
  model: PillModel;
  effects: PillEffect[];
}

const cancelBoth: PillEffect[] = [
  { type: 'cancelTimer', timer: 'completion' },
  { type: 'cancelTimer', timer: 'error' },
];

function showError(model: PillModel, text: string, ms = ERROR_MS): PillStep {
  return {
    model: { ...model, pill: 'error', errorMessage: text || ERROR_FALLBACK_TEXT },
    effects: [...cancelBoth, { type: 'startTimer', timer: 'error', ms }],
  };
}

function complete(model: PillModel): PillStep {
  return {
    model: { ...model, pill: 'completed' },
    effects: [
      { type: 'cancelTimer', timer: 'completion' },
      { type: 'startTimer', timer: 'completion', ms: COMPLETED_MS },
    ],
  };
}

/** The backend's words for audio it could not read: a take too short to hold any. */
export function isDecodeFailure(message: string): boolean {
  const m = message.toLowerCase();
  return m.includes('could not decode') || m.includes('empty or corrupt');
}

export function pillReducer(model: PillModel, event: PillEvent): PillStep {
  switch (event.type) {
    case 'start':
      if (model.pill === 'recording') return { model, effects: [] };
      return { model: { ...model, pill: 'recording', elapsedMs: 0 }, effects: [...cancelBoth, { type: 'startRecorder' }] };
    case 'recorded': {
      const { size, seconds } = event;
      if (size <= 0 || seconds === null || seconds === undefined || !(seconds >= MIN_RECORDING_SECONDS)) {
        return showError(model, TOO_SHORT_TEXT, SHORT_ERROR_MS);
      }
      return { model: { ...model, pill: 'transcribing', elapsedMs: Math.round(seconds * 1000) }, effects: [{ type: 'upload' }] };
    }
    case 'recorderError':
      return showError(model, event.message);
    case 'created':
      if (event.autoRefine) return { model: { ...model, pill: 'refining' }, effects: [{ type: 'refine' }] };
      if (model.pill === 'transcribing') {
        const done = complete(model);
        return { model: done.model, effects: [...done.effects, { type: 'finalText' }] };
      }
      return { model, effects: [{ type: 'finalText' }] };
    case 'createFailed':
      return isDecodeFailure(event.message)
        ? showError(model, TOO_SHORT_TEXT, SHORT_ERROR_MS)
        : showError(model, event.message || UPLOAD_FAILED_TEXT);
    case 'kept':
      // A later take already recording keeps its pill: the earlier one is safe in the Captures list.
      if (model.pill === 'recording') return { model, effects: [] };
      return showError(model, event.message);
    case 'refined':
      if (model.pill === 'refining') {
        const done = complete(model);
        return { model: done.model, effects: [...done.effects, { type: 'finalText' }] };
      }
      return { model, effects: [{ type: 'finalText' }] };
    case 'refineFailed':
      return showError(model, event.message || REFINE_FAILED_TEXT);
    case 'completionTimer':
      if (model.pill === 'completed') {
        return { model: { ...model, pill: 'rest' }, effects: [{ type: 'startTimer', timer: 'completion', ms: REST_MS }] };
      }
      if (model.pill === 'rest') return { model: { ...model, pill: 'hidden' }, effects: [] };
      return { model, effects: [] };
    case 'errorTimer':
      // A stale error timer never hides a later phase (an upload that went on under the error, say).
      return { model: { ...model, pill: model.pill === 'error' ? 'hidden' : model.pill, errorMessage: null }, effects: [] };
    case 'dismiss':
      return {
        model: { ...model, pill: model.pill === 'error' ? 'hidden' : model.pill, errorMessage: null },
        effects: [{ type: 'cancelTimer', timer: 'error' }],
      };
  }
}

/**
 * Holds the current model (read by requests that finish later) and the two timers, and hands every other
 * effect to `run`, together with what the event's sender passed along (the take, the capture).
 */
export class PillMachine<Ctx = unknown> {
  model: PillModel = INITIAL_PILL;
  private timers: Partial<Record<TimerName, ReturnType<typeof setTimeout>>> = {};

  constructor(
    private readonly onChange: (model: PillModel) => void,
    private readonly run: (effect: PillEffect, context: Ctx | undefined) => void,
  ) {}

  dispatch = (event: PillEvent, context?: Ctx): void => {
    const step = pillReducer(this.model, event);
    if (step.model !== this.model) {
      this.model = step.model;
      this.onChange(step.model);
    }
    for (const effect of step.effects) {
      if (effect.type === 'cancelTimer') this.cancel(effect.timer);
      else if (effect.type === 'startTimer') {
        this.cancel(effect.timer);
        const fire: PillEvent = effect.timer === 'completion' ? { type: 'completionTimer' } : { type: 'errorTimer' };
        this.timers[effect.timer] = setTimeout(() => {
          delete this.timers[effect.timer];
          this.dispatch(fire);
        }, effect.ms);
      } else this.run(effect, context);
    }
  };

  dispose(): void {
    this.cancel('completion');
    this.cancel('error');
  }

  private cancel(timer: TimerName) {
    const id = this.timers[timer];
    if (id !== undefined) clearTimeout(id);
    delete this.timers[timer];
  }
}
