// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RESTART_GIVE_UP_MS, createRestartMachine, type RestartState } from './restartMachine';

function setup(over: { restartServer?: () => Promise<unknown>; health?: () => Promise<{ status?: string }> } = {}) {
  const states: RestartState[] = [];
  const errors: string[] = [];
  const onReady = vi.fn();
  const getHealth = vi.fn(over.health ?? (async () => ({ status: 'healthy' })));
  const machine = createRestartMachine({
    restartServer: over.restartServer ?? (async () => 'http://127.0.0.1:17493'),
    getHealth,
    onState: (s) => states.push(s),
    onReady,
    onError: (m) => errors.push(m),
    timeoutText: 'did not come back',
  });
  return { machine, states, errors, onReady, getHealth };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('backend restart', () => {
  it('stopping → waiting → ready on the first healthy answer → idle two seconds later', async () => {
    let calls = 0;
    const { machine, states, onReady, getHealth } = setup({
      health: async () => {
        calls += 1;
        if (calls === 1) throw new Error('connection refused');
        return { status: calls === 2 ? 'starting' : 'healthy' };
      },
    });
    expect(await machine.restart('Restart failed')).toBe(true);
    expect(states).toEqual(['stopping', 'waiting']);
    await vi.advanceTimersByTimeAsync(2000);
    expect(states).toEqual(['stopping', 'waiting']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(states).toEqual(['stopping', 'waiting', 'ready']);
    expect(onReady).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1999);
    expect(states.at(-1)).toBe('ready');
    await vi.advanceTimersByTimeAsync(1);
    expect(states.at(-1)).toBe('idle');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(getHealth).toHaveBeenCalledTimes(3);
  });

  it.each([
    [new Error('Failed to spawn: gone'), 'Failed to spawn: gone'],
    ['port in use', 'port in use'],
    [{}, 'Restart failed'],
  ])('a refused restart returns to idle with its text (%#)', async (failure, text) => {
    const { machine, states, errors, getHealth } = setup({ restartServer: () => Promise.reject(failure) });
    expect(await machine.restart('Restart failed')).toBe(false);
    expect(states).toEqual(['stopping', 'idle']);
    expect(errors).toEqual([text]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(getHealth).not.toHaveBeenCalled();
  });

  it('gives up after two minutes without a healthy answer', async () => {
    const { machine, states, errors, getHealth } = setup({ health: () => Promise.reject(new Error('down')) });
    await machine.restart('Restart failed');
    await vi.advanceTimersByTimeAsync(RESTART_GIVE_UP_MS - 1);
    expect(states.at(-1)).toBe('waiting');
    expect(errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(states.at(-1)).toBe('idle');
    expect(errors).toEqual(['did not come back']);
    const asked = getHealth.mock.calls.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(getHealth.mock.calls.length).toBe(asked);
  });

  it('leaving the section stops the poll and the hold', async () => {
    const { machine, states, getHealth } = setup({ health: () => Promise.reject(new Error('down')) });
    await machine.restart('Restart failed');
    await vi.advanceTimersByTimeAsync(3000);
    machine.dispose();
    const asked = getHealth.mock.calls.length;
    await vi.advanceTimersByTimeAsync(RESTART_GIVE_UP_MS);
    expect(getHealth.mock.calls.length).toBe(asked);
    expect(states).toEqual(['stopping', 'waiting']);
  });
});
