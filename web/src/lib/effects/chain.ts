import type { AvailableEffect, EffectStep } from '@/lib/api/types';

// Steps carry no identity of their own (two steps may share a type), so the editor keeps a key per
// step beside the chain. The counter only grows while the page lives, so a key is never reused.
let keyCounter = 0;
export const nextStepKey = () => `fx-${++keyCounter}`;

/** Keys for a chain that changed from outside: missing keys are appended, surplus ones dropped from the end. */
export function fitKeys(keys: readonly string[], length: number): string[] {
  if (keys.length === length) return [...keys];
  if (keys.length > length) return keys.slice(0, length);
  return [...keys, ...Array.from({ length: length - keys.length }, nextStepKey)];
}

export function newStep(effect: AvailableEffect): EffectStep {
  return {
    type: effect.type,
    enabled: true,
    params: Object.fromEntries(Object.entries(effect.params).map(([name, def]) => [name, def.default])),
  };
}

/** Moves one entry to another's position (taken out, then inserted at the target's index). */
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const next = [...list];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

/** Decimals shown for a parameter: steps below 1 show as many as the step needs, at least one. */
export function paramDecimals(step: number): number {
  if (!(step > 0) || step >= 1) return 0;
  return Math.max(1, -Math.floor(Math.log10(step)));
}

export const formatParam = (value: number, step: number) => value.toFixed(paramDecimals(step));
