// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { fitKeys, formatParam, moveItem, newStep, nextStepKey, paramDecimals } from './chain';

describe('parameter decimals', () => {
  it.each([
    [0.05, 2],
    [0.1, 1],
    [0.5, 1],
    [0.01, 2],
    [0.001, 3],
    [0.25, 1],
    [1, 0],
    [5, 0],
  ])('step %d shows %d decimals', (step, decimals) => expect(paramDecimals(step)).toBe(decimals));

  it('prints the value with them', () => {
    expect([formatParam(0.3, 0.05), formatParam(-6, 0.5), formatParam(1200, 10)]).toEqual(['0.30', '-6.0', '1200']);
  });
});

describe('step keys', () => {
  it('grow and are never reused', () => {
    const a = nextStepKey();
    const b = nextStepKey();
    expect(a).toMatch(/^fx-\d+$/);
    expect(Number(b.slice(3))).toBe(Number(a.slice(3)) + 1);
  });

  it('follow a chain changed from outside', () => {
    const keys = ['k1', 'k2', 'k3'];
    expect(fitKeys(keys, 3)).toEqual(keys);
    expect(fitKeys(keys, 1)).toEqual(['k1']);
    const grown = fitKeys(keys, 5);
    expect(grown.slice(0, 3)).toEqual(keys);
    expect(new Set(grown).size).toBe(5);
  });
});

describe('chain edits', () => {
  it.each([
    [0, 2, ['b', 'c', 'a']],
    [2, 0, ['c', 'a', 'b']],
    [1, 1, ['a', 'b', 'c']],
  ])('moving %d onto %d', (from, to, expected) => expect(moveItem(['a', 'b', 'c'], from, to)).toEqual(expected));

  it('adds a type with every parameter at its default, in the catalogue order', () => {
    const step = newStep({
      type: 'delay',
      label: 'Delay',
      params: {
        delay_seconds: { default: 0.3, min: 0, max: 2, step: 0.05, description: '' },
        mix: { default: 0.5, min: 0, max: 1, step: 0.05, description: '' },
      },
    });
    expect(step).toEqual({ type: 'delay', enabled: true, params: { delay_seconds: 0.3, mix: 0.5 } });
    expect(Object.keys(step.params)).toEqual(['delay_seconds', 'mix']);
  });
});
