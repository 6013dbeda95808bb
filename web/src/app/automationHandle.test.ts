import { beforeEach, describe, expect, it } from 'vitest';
import { useServerLogStore } from '@/features/settings/stores/serverLogStore';
import { exposeForAutomation } from './automationHandle';

describe('automation handle', () => {
  beforeEach(() => {
    delete window.__quillmarAutomation;
    useServerLogStore.getState().clear();
  });

  it('is not installed for a page that no WebDriver drives', () => {
    exposeForAutomation({ webdriver: false });
    expect(window.__quillmarAutomation).toBeUndefined();
  });

  it('reads the live log store when the page is driven', () => {
    exposeForAutomation({ webdriver: true });
    useServerLogStore.getState().addEntry({ stream: 'stderr', line: 'ready' });
    expect(window.__quillmarAutomation!.serverLog().map((e) => [e.stream, e.line])).toEqual([['stderr', 'ready']]);
  });
});
