// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  INITIAL_PILL,
  PillMachine,
  pillReducer,
  type FlowPillState,
  type PillEffect,
  type PillEvent,
  type PillModel,
} from './pillMachine';

const at = (pill: FlowPillState, extra: Partial<PillModel> = {}): PillModel => ({ ...INITIAL_PILL, pill, ...extra });
const actions = (effects: PillEffect[]) => effects.filter((e) => e.type !== 'cancelTimer' && e.type !== 'startTimer').map((e) => e.type);
const timers = (effects: PillEffect[]) =>
  effects.flatMap((e) => (e.type === 'startTimer' ? [`${e.timer} ${e.ms}`] : e.type === 'cancelTimer' ? [`-${e.timer}`] : []));

describe('pill reducer', () => {
  // from, event, to, error text, actions, timers
  const table: [FlowPillState, PillEvent, FlowPillState, string | null, string[], string[]][] = [
    ['hidden', { type: 'start' }, 'recording', null, ['startRecorder'], ['-completion', '-error']],
    ['error', { type: 'start' }, 'recording', 'old', ['startRecorder'], ['-completion', '-error']],
    ['completed', { type: 'start' }, 'recording', null, ['startRecorder'], ['-completion', '-error']],
    ['recording', { type: 'start' }, 'recording', null, [], []],
    ['recording', { type: 'recorded', size: 100, seconds: 0.49 }, 'error', 'Recording too short, canceled', [], ['-completion', '-error', 'error 2000']],
    ['recording', { type: 'recorded', size: 0, seconds: 3 }, 'error', 'Recording too short, canceled', [], ['-completion', '-error', 'error 2000']],
    ['recording', { type: 'recorded', size: 100, seconds: null }, 'error', 'Recording too short, canceled', [], ['-completion', '-error', 'error 2000']],
    ['recording', { type: 'recorded', size: 100, seconds: 0.5 }, 'transcribing', null, ['upload'], []],
    ['recording', { type: 'recorderError', message: 'Failed to access microphone. Please check permissions.' }, 'error', 'Failed to access microphone. Please check permissions.', [], ['-completion', '-error', 'error 6000']],
    ['transcribing', { type: 'created', autoRefine: true }, 'refining', null, ['refine'], []],
    ['hidden', { type: 'created', autoRefine: true }, 'refining', null, ['refine'], []],
    ['transcribing', { type: 'created', autoRefine: false }, 'completed', null, ['finalText'], ['-completion', 'completion 2000']],
    ['recording', { type: 'created', autoRefine: false }, 'recording', null, ['finalText'], []],
    ['transcribing', { type: 'createFailed', message: 'Could Not Decode audio' }, 'error', 'Recording too short, canceled', [], ['-completion', '-error', 'error 2000']],
    ['transcribing', { type: 'createFailed', message: 'file is empty or corrupt' }, 'error', 'Recording too short, canceled', [], ['-completion', '-error', 'error 2000']],
    ['transcribing', { type: 'createFailed', message: 'Network down' }, 'error', 'Network down', [], ['-completion', '-error', 'error 6000']],
    ['transcribing', { type: 'createFailed', message: '' }, 'error', 'Upload failed', [], ['-completion', '-error', 'error 6000']],
    ['transcribing', { type: 'kept', message: 'Saved — Japanese can’t be transcribed' }, 'error', 'Saved — Japanese can’t be transcribed', [], ['-completion', '-error', 'error 6000']],
    ['hidden', { type: 'kept', message: 'Saved' }, 'error', 'Saved', [], ['-completion', '-error', 'error 6000']],
    ['recording', { type: 'kept', message: 'Saved' }, 'recording', null, [], []],
    ['refining', { type: 'refined' }, 'completed', null, ['finalText'], ['-completion', 'completion 2000']],
    ['recording', { type: 'refined' }, 'recording', null, ['finalText'], []],
    ['refining', { type: 'refineFailed', message: '' }, 'error', 'Refinement failed', [], ['-completion', '-error', 'error 6000']],
    ['completed', { type: 'completionTimer' }, 'rest', null, [], ['completion 900']],
    ['rest', { type: 'completionTimer' }, 'hidden', null, [], []],
    ['recording', { type: 'completionTimer' }, 'recording', null, [], []],
    ['error', { type: 'errorTimer' }, 'hidden', null, [], []],
    ['transcribing', { type: 'errorTimer' }, 'transcribing', null, [], []],
    ['error', { type: 'dismiss' }, 'hidden', null, [], ['-error']],
  ];

  it.each(table)('%s + %j -> %s', (from, event, to, error, acts, tms) => {
    const start = at(from, from === 'error' ? { errorMessage: 'old' } : {});
    const { model, effects } = pillReducer(start, event);
    expect(model.pill).toBe(to);
    if (to === 'error') expect(model.errorMessage).toBe(error);
    else if (event.type === 'errorTimer' || event.type === 'dismiss') expect(model.errorMessage).toBeNull();
    expect(actions(effects)).toEqual(acts);
    expect(timers(effects)).toEqual(tms);
  });

  it('keeps the recording length as the clock and zeroes it on a new start', () => {
    const recorded = pillReducer(at('recording'), { type: 'recorded', size: 10, seconds: 1.2345 }).model;
    expect(recorded.elapsedMs).toBe(1235);
    expect(pillReducer({ ...recorded, pill: 'hidden' }, { type: 'start' }).model.elapsedMs).toBe(0);
  });
});

describe('pill machine with its timers', () => {
  let seen: FlowPillState[];
  let run: ReturnType<typeof vi.fn<(effect: PillEffect) => void>>;
  let machine: PillMachine;

  beforeEach(() => {
    vi.useFakeTimers();
    seen = [];
    run = vi.fn<(effect: PillEffect) => void>();
    machine = new PillMachine((m) => seen.push(m.pill), run);
  });
  afterEach(() => vi.useRealTimers());

  it('shows Done for 2 s, rests 0.9 s, then hides', () => {
    machine.dispatch({ type: 'start' });
    machine.dispatch({ type: 'recorded', size: 10, seconds: 2 });
    machine.dispatch({ type: 'created', autoRefine: true });
    machine.dispatch({ type: 'refined' });
    expect(seen).toEqual(['recording', 'transcribing', 'refining', 'completed']);
    vi.advanceTimersByTime(1999);
    expect(machine.model.pill).toBe('completed');
    vi.advanceTimersByTime(1);
    expect(machine.model.pill).toBe('rest');
    vi.advanceTimersByTime(899);
    expect(machine.model.pill).toBe('rest');
    vi.advanceTimersByTime(1);
    expect(machine.model.pill).toBe('hidden');
    expect(run.mock.calls.map(([e]) => e.type)).toEqual(['startRecorder', 'upload', 'refine', 'finalText']);
  });

  it('hides a short take after 2 s, and an error ends after 6 s', () => {
    machine.dispatch({ type: 'start' });
    machine.dispatch({ type: 'recorded', size: 10, seconds: 0.2 });
    vi.advanceTimersByTime(1999);
    expect(machine.model).toMatchObject({ pill: 'error', errorMessage: 'Recording too short, canceled' });
    vi.advanceTimersByTime(1);
    expect(machine.model).toMatchObject({ pill: 'hidden', errorMessage: null });

    machine.dispatch({ type: 'recorderError', message: 'Recording error occurred' });
    vi.advanceTimersByTime(5999);
    expect(machine.model.pill).toBe('error');
    vi.advanceTimersByTime(1);
    expect(machine.model.pill).toBe('hidden');
  });

  it('does not hide a recording started while an error was shown', () => {
    machine.dispatch({ type: 'recorderError', message: 'x' });
    vi.advanceTimersByTime(1000);
    machine.dispatch({ type: 'start' });
    vi.advanceTimersByTime(10_000);
    expect(machine.model.pill).toBe('recording');
  });

  it('a new take during Done keeps recording past the old completion timer', () => {
    machine.dispatch({ type: 'start' });
    machine.dispatch({ type: 'recorded', size: 10, seconds: 1 });
    machine.dispatch({ type: 'created', autoRefine: false });
    vi.advanceTimersByTime(1000);
    machine.dispatch({ type: 'start' });
    vi.advanceTimersByTime(5000);
    expect(machine.model.pill).toBe('recording');
  });

  it('dispose cancels both timers', () => {
    machine.dispatch({ type: 'recorderError', message: 'x' });
    machine.dispose();
    vi.advanceTimersByTime(10_000);
    expect(machine.model.pill).toBe('error');
  });
});
