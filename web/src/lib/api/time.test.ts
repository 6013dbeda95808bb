// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatTimeAgo, parseServerTimestamp } from './time';

describe('server timestamps', () => {
  it.each([
    ['2026-03-01T10:00:00', '2026-03-01T10:00:00.000Z'],
    ['  2026-03-01T10:00:00.123456  ', '2026-03-01T10:00:00.123Z'],
    ['2026-03-01T10:00:00+02:00', '2026-03-01T08:00:00.000Z'],
    ['2026-03-01T10:00:00-05:30', '2026-03-01T15:30:00.000Z'],
    ['2026-03-01T10:00:00Z', '2026-03-01T10:00:00.000Z'],
    ['2026-03-01T10:00:00z', '2026-03-01T10:00:00.000Z'], // a second designator would make it unreadable
  ])('%j is %s', (text, iso) => {
    expect(parseServerTimestamp(text).toISOString()).toBe(iso);
  });
});

describe('formatTimeAgo', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-03-01T12:00:00Z'));
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ['en', '2026-03-01T10:00:00', '2 hours ago'],
    ['en', '2026-03-01T11:00:00+02:00', '3 hours ago'],
    ['en', '2026-03-01T13:00:00', 'in about 1 hour'], // only a leading "about " goes
    ['en', '2026-03-01T11:59:30', '1 minute ago'],
    ['ja', '2026-03-01T10:00:00', '約2時間前'],
    ['zh-CN', '2026-03-01T10:00:00', '大约 2 小时前'],
    ['zh-TW', '2026-03-01T10:00:00', '大約 2 小時前'],
  ])('%s: %s → %s', (lang, ts, expected) => {
    expect(formatTimeAgo(ts, lang)).toBe(expected);
  });
});
