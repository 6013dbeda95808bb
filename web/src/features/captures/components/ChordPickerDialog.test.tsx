import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import { ChordPickerDialog } from './ChordPickerDialog';

function renderPicker(initialKeys: string[] = []) {
  const onSave = vi.fn();
  const onCancel = vi.fn();
  render(<ChordPickerDialog open title="Set push-to-talk shortcut" initialKeys={initialKeys} onSave={onSave} onCancel={onCancel} />);
  const keys = () => [...screen.getByTestId('chord-keys').querySelectorAll('kbd')].map((k) => k.getAttribute('data-key'));
  return { onSave, onCancel, keys };
}

const down = (code: string, key = code) => fireEvent.keyDown(window, { code, key });
const up = (code: string, key = code) => fireEvent.keyUp(window, { code, key });

describe('chord picker', () => {
  it('saves the largest set held together, sorted, whatever the release order', () => {
    const p = renderPicker(['ControlRight', 'ShiftRight']);
    expect(p.keys()).toEqual(['ControlRight', 'ShiftRight']);
    down('Space', ' ');
    down('ShiftRight', 'Shift');
    down('ControlRight', 'Control');
    expect(screen.getByText('Capturing…')).toBeInTheDocument();
    up('ShiftRight', 'Shift');
    up('Space', ' ');
    up('ControlRight', 'Control');
    expect(screen.getByText('Press your shortcut')).toBeInTheDocument();
    expect(p.keys()).toEqual(['ControlRight', 'ShiftRight', 'Space']);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(p.onSave).toHaveBeenCalledWith(['ControlRight', 'ShiftRight', 'Space']);
  });

  it('shows left Alt with its side badge and K', () => {
    const p = renderPicker();
    expect(screen.getByText('No keys yet')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Save' })).toBeDisabled();
    down('AltLeft', 'Alt');
    down('KeyK', 'k');
    up('KeyK', 'k');
    up('AltLeft', 'Alt');
    expect(p.keys()).toEqual(['Alt', 'KeyK']);
    expect(screen.getByTestId('chord-keys').textContent).toBe('AltLKeyK'.replace('KeyK', 'K'));
  });

  it.each([
    ['Numpad5', '5', 'Numpad5'],
    ['F13', 'F13', 'F13'],
    ['Fn', 'Fn', 'Fn'],
    ['', 'Unidentified', 'Unidentified'],
  ])('refuses %s, naming it, and keeps the candidate', (code, key, named) => {
    const p = renderPicker(['KeyA']);
    const event = new KeyboardEvent('keydown', { code, key, cancelable: true });
    act(() => {
      window.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(screen.getByText(`"${named}" isn't supported in chords. Try a modifier or letter key.`)).toBeInTheDocument();
    expect(p.keys()).toEqual(['KeyA']);
    down('KeyB');
    expect(screen.queryByText(/isn't supported/)).toBeNull();
  });

  it('never takes Tab or Escape into a chord; Escape cancels', () => {
    const p = renderPicker(['KeyA']);
    down('Tab', 'Tab');
    expect(p.keys()).toEqual(['KeyA']);
    fireEvent.keyDown(document.activeElement ?? document.body, { code: 'Escape', key: 'Escape' });
    expect(p.onCancel).toHaveBeenCalled();
    expect(p.onSave).not.toHaveBeenCalled();
  });
});
