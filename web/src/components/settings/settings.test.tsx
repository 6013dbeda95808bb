import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Toggle } from '@/components/ui/toggle';
import { SettingRow } from './SettingRow';
import { SettingsSection } from './SettingsSection';

describe('settings rows', () => {
  it('the row title labels its control and the content sits below', () => {
    render(
      <SettingsSection title="Dictation" description="How it listens">
        <SettingRow
          title="Auto-paste"
          description="Paste into the focused app"
          htmlFor="auto-paste"
          action={<Toggle id="auto-paste" checked onCheckedChange={() => {}} />}
        >
          <p>preview</p>
        </SettingRow>
        <SettingRow title="Second" />
      </SettingsSection>,
    );
    expect(screen.getByRole('heading', { name: 'Dictation' })).toBeInTheDocument();
    expect(screen.getByLabelText('Auto-paste')).toHaveAttribute('role', 'switch');
    // Named and described by the row's words themselves, not only through the label element.
    const toggle = screen.getByRole('switch');
    expect(document.getElementById(toggle.getAttribute('aria-labelledby') ?? '')).toHaveTextContent('Auto-paste');
    expect(toggle).toHaveAccessibleDescription('Paste into the focused app');
    expect(screen.getByText('preview')).toBeInTheDocument();
    expect(screen.getByText('Second')).toBeInTheDocument();
  });
});
