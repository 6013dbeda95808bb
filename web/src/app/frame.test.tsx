import { QueryClientProvider } from '@tanstack/react-query';
import { act, render, screen, waitFor, within } from '@testing-library/react';
import { RouterProvider, createMemoryRouter } from 'react-router';
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/lib/i18n';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform, createNativePlatform } from '@/platform';
import { FakeBridge } from '@/test/fakeBridge';
import { installFakeEventSource } from '@/test/fakeEventSource';
import { NAV_ITEMS, activeRingOpacity, isNavItemActive } from './navItems';
import { PageRoot, isDictateView } from './PageRoot';
import { routes } from './router';

function renderAt(path: string, native = false) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  const platform = native ? createNativePlatform(new FakeBridge()) : createBrowserPlatform();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <PlatformProvider platform={platform}>
        <RouterProvider router={router} />
      </PlatformProvider>
    </QueryClientProvider>,
  );
  return router;
}

const sidebarLabels = () =>
  within(screen.getByRole('navigation', { name: '' }))
    .getAllByRole('link')
    .map((a) => a.getAttribute('aria-label'));

// The frame follows the backend's change stream from its first draw.
beforeEach(() => {
  installFakeEventSource();
});
afterEach(() => vi.unstubAllGlobals());
afterAll(() => i18n.changeLanguage('en'));

describe('frame texts in every language', () => {
  it.each([
    ['en', ['Generate', 'Stories', 'Captures', 'Voices', 'Effects', 'Models', 'Settings'], 'General', 'Import Voice'],
    ['ja', ['生成', 'ストーリー', 'キャプチャ', 'ボイス', 'エフェクト', 'モデル', '設定'], '一般', 'ボイスをインポート'],
    ['zh-CN', ['生成', '故事', '捕获', '声音', '效果', '模型', '设置'], '常规', '导入声音'],
    ['zh-TW', ['生成', '故事', '擷取', '聲音', '效果', '模型', '設定'], '一般', '匯入聲音'],
  ])('%s', async (lang, nav, generalTab, importVoice) => {
    await act(() => i18n.changeLanguage(lang));
    const router = renderAt('/');
    expect(sidebarLabels()).toEqual(nav);
    // The main page is a chunk of its own; its first import is slow on a busy machine.
    expect(await screen.findByRole('button', { name: importVoice }, { timeout: 30_000 })).toBeInTheDocument();
    await act(() => router.navigate('/settings'));
    expect(screen.getByRole('link', { name: generalTab })).toBeInTheDocument();
  });

  it('redraws mounted texts when the language changes', async () => {
    await act(() => i18n.changeLanguage('en'));
    renderAt('/voices');
    expect(await screen.findByRole('heading', { name: 'Voices' }, { timeout: 30_000 })).toBeInTheDocument();
    await act(() => i18n.changeLanguage('ja'));
    expect(screen.getByRole('heading', { name: 'ボイス' })).toBeInTheDocument();
    expect(sidebarLabels()[0]).toBe('生成');
    await act(() => i18n.changeLanguage('en'));
  });
});

describe('routes', () => {
  it.each([
    ['/server', '/settings'],
    ['/index.html', '/'],
  ])('%s lands on %s', async (from, to) => {
    const router = renderAt(from);
    await screen.findAllByRole('link');
    expect(router.state.location.pathname).toBe(to);
  });

  it.each([
    ['/stories/abc', 'Stories'],
    ['/no/such/page', null],
  ])('%s has no page of its own but keeps the sidebar (active: %s)', async (path, active) => {
    renderAt(path);
    const links = await screen.findAllByRole('link');
    expect(links.filter((a) => a.getAttribute('aria-current') === 'page').map((a) => a.getAttribute('aria-label'))).toEqual(
      active ? [active] : [],
    );
    expect(screen.queryByRole('heading')).not.toBeInTheDocument();
  });

  it('reaches every settings page', async () => {
    const router = renderAt('/settings', true);
    const tabs = within(screen.getByRole('navigation', { name: 'Settings' })).getAllByRole('link');
    expect(tabs.map((t) => t.textContent)).toEqual([
      'General',
      'Generation',
      'Captures',
      'MCP',
      'GPU',
      'Logs',
      'Changelog',
      'About',
    ]);
    await act(() => router.navigate('/settings/logs'));
    expect(await screen.findByRole('heading', { name: 'Server Logs' })).toBeInTheDocument();
  });

  it('lists the GPU and Logs tabs only inside the native shell', () => {
    renderAt('/settings');
    const tabs = within(screen.getByRole('navigation', { name: 'Settings' })).getAllByRole('link');
    expect(tabs.map((t) => t.textContent)).not.toContain('GPU');
    expect(tabs.map((t) => t.textContent)).not.toContain('Logs');
  });
});

describe('sidebar', () => {
  it.each([
    ['/', 'main'],
    ['/stories', 'stories'],
    ['/stories/abc', 'stories'],
    ['/settings/gpu', 'settings'],
    ['/unknown', null],
  ])('on %s the active entry is %s', (path, id) => {
    const active = NAV_ITEMS.filter((item) => isNavItemActive(item.path, path)).map((i) => i.id);
    expect(active).toEqual(id ? [id] : []);
  });

  it('fades the accent ring down the list', () => {
    expect(NAV_ITEMS.map((_, i) => activeRingOpacity(i))).toEqual([0.5, 0.43, 0.36, 0.29, 0.22, 0.15, 0.08]);
  });

  it('marks the current page', () => {
    renderAt('/effects');
    expect(screen.getByRole('link', { name: 'Effects' })).toHaveAttribute('aria-current', 'page');
    expect(screen.getByRole('link', { name: 'Generate' })).not.toHaveAttribute('aria-current');
  });
});

describe('dictate window', () => {
  it.each([
    ['?view=dictate', true],
    ['?view=Dictate', false],
    ['?x=1&view=dictate', true],
    ['', false],
  ])('%j is the pill view: %s', (search, expected) => {
    expect(isDictateView(search)).toBe(expected);
  });

  it('renders only the pill: no boot, no server start, no router', async () => {
    window.history.pushState({}, '', '/index.html?view=dictate');
    const bridge = new FakeBridge();
    try {
      render(
        <QueryClientProvider client={createQueryClient()}>
          <PlatformProvider platform={createNativePlatform(bridge)}>
            <PageRoot />
          </PlatformProvider>
        </QueryClientProvider>,
      );
      expect(await screen.findByTestId('dictate-view')).toBeInTheDocument();
      expect(screen.queryByTestId('boot-screen')).not.toBeInTheDocument();
      // Only the pill's own listeners: nothing of the boot (no update check, no server start, no close handler).
      expect(bridge.commandNames().sort()).toEqual(
        [
          'listen:dictate:keep',
          'listen:dictate:speak-end',
          'listen:dictate:speak-start',
          'listen:dictate:start',
          'listen:dictate:stop',
        ].sort(),
      );
      // The hide goes out once the empty window is painted.
      await waitFor(() => expect(bridge.emitted.map((e) => e.event)).toEqual(['dictate:hide']));
    } finally {
      window.history.pushState({}, '', '/');
    }
  });
});
