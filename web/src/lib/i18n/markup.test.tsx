import { render } from '@testing-library/react';
import { Trans } from 'react-i18next';
import { describe, expect, it } from 'vitest';
import i18n from './index';

describe('texts with inline markup', () => {
  it.each(['en', 'ja', 'zh-CN', 'zh-TW'])('%s renders the marked part as its own element', async (lang) => {
    await i18n.changeLanguage(lang);
    const { container } = render(
      <Trans i18nKey="models.deleteDialog.body" values={{ name: 'whisper-<turbo>' }} components={{ strong: <strong /> }} />,
    );
    expect(container.querySelector('strong')?.textContent).toBe('whisper-<turbo>');
    const { container: path } = render(
      <Trans
        i18nKey="captures.permissions.accessibility.body"
        components={{ path: <span data-testid="path" /> }}
      />,
    );
    expect(path.querySelector('[data-testid="path"]')?.textContent).toMatch(/→/);
    await i18n.changeLanguage('en');
  });
});
