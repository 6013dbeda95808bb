import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useUIStore } from '@/stores/uiStore';
import { useThemeFollower } from './useThemeFollower';

// A media query list whose answer the test flips, as the desktop does when the user changes its theme.
let dark = false;
const handlers = new Set<(e: MediaQueryListEvent) => void>();
const original = window.matchMedia;

beforeEach(() => {
  dark = false;
  handlers.clear();
  window.matchMedia = ((query: string) => ({
    get matches() {
      return dark;
    },
    media: query,
    addEventListener: (_: string, h: (e: MediaQueryListEvent) => void) => handlers.add(h),
    removeEventListener: (_: string, h: (e: MediaQueryListEvent) => void) => handlers.delete(h),
  })) as unknown as typeof window.matchMedia;
  document.documentElement.classList.remove('dark');
});
afterEach(() => {
  window.matchMedia = original;
});

function flipSystem(next: boolean) {
  dark = next;
  act(() => handlers.forEach((h) => h({ matches: next } as MediaQueryListEvent)));
}

const isDark = () => document.documentElement.classList.contains('dark');

describe('theme follower', () => {
  it('follows the system while the theme is "system", without a reload', () => {
    useUIStore.setState({ theme: 'system' });
    renderHook(() => useThemeFollower());
    expect(isDark()).toBe(false);
    flipSystem(true);
    expect(isDark()).toBe(true);
    flipSystem(false);
    expect(isDark()).toBe(false);
  });

  it('ignores the system once a fixed theme is chosen', () => {
    useUIStore.setState({ theme: 'system' });
    renderHook(() => useThemeFollower());
    act(() => useUIStore.getState().setTheme('light'));
    expect(handlers.size).toBe(0);
    flipSystem(true);
    expect(isDark()).toBe(false);
  });
});
