import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import { DictationPillPreview, PREVIEW_PLAY_MS } from './DictationPillPreview';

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

  const ROUND_MS = 2600 + 1500 + 1500 + 900;
  // Step by step, so that each state change re-arms the next timer as it does in the page.
  const advance = (ms: number) => {
    for (let t = 0; t < ms; t += 100) act(() => vi.advanceTimersByTime(Math.min(100, ms - t)));
  };

  it('left alone, ends its round after the play time and holds on the recording pill until input', () => {
    render(<DictationPillPreview enabled />);
    advance(PREVIEW_PLAY_MS);
    // Still in a round: it goes on to its end.
    expect(preview()).toHaveAttribute('data-running', 'true');
    advance(ROUND_MS);
    expect(preview()).toHaveAttribute('data-running', 'false');
    expect(pill()).toHaveAttribute('data-state', 'recording');
    expect(pill()).toHaveTextContent('0:00');
    act(() => vi.advanceTimersByTime(60_000));
    expect(pill()).toHaveAttribute('data-state', 'recording');
    expect(pill()).toHaveTextContent('0:00');
  });

  it.each([
    ['a pointer press in the page', () => window.dispatchEvent(new Event('pointerdown'))],
    ['a key', () => window.dispatchEvent(new Event('keydown'))],
    ['a wheel turn', () => window.dispatchEvent(new Event('wheel'))],
    ['the pointer moving over it', () => preview().dispatchEvent(new Event('pointermove'))],
  ])('plays again after %s, for the play time', (_, input) => {
    render(<DictationPillPreview enabled />);
    advance(PREVIEW_PLAY_MS + ROUND_MS);
    expect(preview()).toHaveAttribute('data-running', 'false');
    act(() => input());
    expect(preview()).toHaveAttribute('data-running', 'true');
    act(() => vi.advanceTimersByTime(1000));
    expect(pill()).toHaveTextContent('0:01');
    act(() => vi.advanceTimersByTime(1600));
    expect(pill()).toHaveAttribute('data-state', 'transcribing');
    advance(PREVIEW_PLAY_MS + ROUND_MS);
    expect(preview()).toHaveAttribute('data-running', 'false');
  });
});
