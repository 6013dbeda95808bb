import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import { DictationPillPreview } from './DictationPillPreview';

// The observer the preview makes: the test says when the box enters or leaves the view.
let seen: ((entries: { isIntersecting: boolean }[]) => void) | null = null;
class FakeObserver {
  constructor(callback: (entries: { isIntersecting: boolean }[]) => void) {
    seen = callback;
  }
  observe() {}
  disconnect() {}
}

const pill = () => screen.getByTestId('dictation-pill');
const preview = () => screen.getByTestId('pill-preview');

describe('pill preview', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('IntersectionObserver', FakeObserver);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    seen = null;
  });

  it('cycles through the states with a whole-second clock while seen, and stands still out of view', () => {
    render(<DictationPillPreview enabled />);
    expect(pill()).toHaveAttribute('data-state', 'recording');
    expect(pill()).toHaveTextContent('0:00');
    act(() => vi.advanceTimersByTime(1000));
    expect(pill()).toHaveTextContent('0:01');
    act(() => vi.advanceTimersByTime(1600));
    expect(pill()).toHaveAttribute('data-state', 'transcribing');

    act(() => seen!([{ isIntersecting: false }]));
    expect(preview()).toHaveAttribute('data-running', 'false');
    act(() => vi.advanceTimersByTime(60_000));
    expect(pill()).toHaveAttribute('data-state', 'transcribing');

    act(() => seen!([{ isIntersecting: true }]));
    expect(preview()).toHaveAttribute('data-running', 'true');
    act(() => vi.advanceTimersByTime(1500));
    expect(pill()).toHaveAttribute('data-state', 'refining');
    act(() => vi.advanceTimersByTime(1500));
    expect(pill()).toHaveAttribute('data-state', 'rest');
    act(() => vi.advanceTimersByTime(900));
    expect(pill()).toHaveAttribute('data-state', 'recording');
    expect(pill()).toHaveTextContent('0:00');
  });

  it('stands still while the page is hidden', () => {
    render(<DictationPillPreview enabled />);
    const hidden = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    act(() => vi.advanceTimersByTime(60_000));
    expect(pill()).toHaveAttribute('data-state', 'recording');
    expect(pill()).toHaveTextContent('0:00');
    hidden.mockRestore();
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    act(() => vi.advanceTimersByTime(2600));
    expect(pill()).toHaveAttribute('data-state', 'transcribing');
  });
});
