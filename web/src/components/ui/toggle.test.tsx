import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Toggle } from './toggle';

describe('Toggle', () => {
  it.each([
    [false, false, [true]],
    [true, false, [false]],
    [true, true, []],
  ])('checked=%s disabled=%s reports %j on click', (checked, disabled, reported) => {
    const onChange = vi.fn();
    render(<Toggle checked={checked} disabled={disabled} onCheckedChange={onChange} aria-label="t" />);
    const sw = screen.getByRole('switch', { name: 't' });
    expect(sw).toHaveAttribute('aria-checked', String(checked));
    fireEvent.click(sw);
    expect(onChange.mock.calls.map((c) => c[0])).toEqual(reported);
  });
});
