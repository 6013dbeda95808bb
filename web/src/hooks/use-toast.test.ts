import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOAST_REMOVE_DELAY, dismissToast, resetToastsForTest, toast, useToast } from './use-toast';

beforeEach(() => {
  vi.useFakeTimers();
  resetToastsForTest();
});
afterEach(() => vi.useRealTimers());

describe('toast store', () => {
  it('keeps one toast: a new one replaces the one shown', () => {
    const { result } = renderHook(() => useToast());
    act(() => {
      toast({ title: 'first' });
      toast({ title: 'second', variant: 'destructive' });
    });
    expect(result.current.toasts.map((t) => [t.id, t.title, t.open])).toEqual([['2', 'second', true]]);
  });

  it('keeps a dismissed toast, closed, until the removal delay has passed', () => {
    const { result } = renderHook(() => useToast());
    act(() => {
      toast({ title: 'a' }).dismiss();
    });
    expect(result.current.toasts.map((t) => t.open)).toEqual([false]);
    act(() => vi.advanceTimersByTime(TOAST_REMOVE_DELAY - 1));
    expect(result.current.toasts).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.toasts).toHaveLength(0);
  });

  it('closing through the toaster dismisses the toast', () => {
    const { result } = renderHook(() => useToast());
    act(() => {
      toast({ title: 'a' });
    });
    act(() => result.current.toasts[0].onOpenChange(false));
    expect(result.current.toasts[0].open).toBe(false);
  });

  it('dismiss without an id closes every toast', () => {
    const { result } = renderHook(() => useToast());
    act(() => {
      toast({ title: 'a' });
      dismissToast();
    });
    expect(result.current.toasts.every((t) => !t.open)).toBe(true);
  });

  it('updates in place and ignores updates of a replaced toast', () => {
    const { result } = renderHook(() => useToast());
    let first!: ReturnType<typeof toast>;
    act(() => {
      first = toast({ title: 'a' });
      first.update({ description: 'more' });
    });
    expect(result.current.toasts[0]).toMatchObject({ title: 'a', description: 'more' });
    act(() => {
      toast({ title: 'b' });
      first.update({ title: 'stale' });
      first.dismiss();
    });
    expect(result.current.toasts.map((t) => [t.title, t.open])).toEqual([['b', true]]);
  });
});
