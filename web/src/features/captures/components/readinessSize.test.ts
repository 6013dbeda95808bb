// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readinessSizeText } from './CaptureReadinessPanel';

describe('readiness panel model sizes', () => {
  it.each([
    [37.9, '37.9 MB'],
    [3.3, '3.3 MB'],
    [999.9, '999.9 MB'],
    [1000, '1.0 GB'],
    [2400, '2.4 GB'],
    [null, null],
    [undefined, null],
    [Number.NaN, null],
  ])('%s MB reads %s', (mb, text) => expect(readinessSizeText(mb)).toBe(text));
});
