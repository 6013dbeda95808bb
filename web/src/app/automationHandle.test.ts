import { beforeEach, describe, expect, it } from 'vitest';
import { useServerLogStore } from '@/features/settings/stores/serverLogStore';
import { createNativePlatform } from '@/platform';
import { FakeBridge } from '@/test/fakeBridge';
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

  it('answers the next folder dialog once, then the dialog is asked again', async () => {
    exposeForAutomation({ webdriver: true });
    const bridge = new FakeBridge().on('plugin:dialog|open', () => '/from/dialog');
    const platform = createNativePlatform(bridge);
    window.__quillmarAutomation!.answerFolderPick('/mnt/models');
    expect(await platform.filesystem.pickDirectory('Pick')).toBe('/mnt/models');
    expect(bridge.commandNames()).not.toContain('plugin:dialog|open');
    expect(await platform.filesystem.pickDirectory('Pick')).toBe('/from/dialog');
  });
});
