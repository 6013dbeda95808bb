import { QueryClientProvider } from '@tanstack/react-query';
import { act, screen } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform, createNativePlatform } from '@/platform';
import { shimmerSweep } from '@/components/ui/shimmer-text';
import { installFakeAnimations } from '@/test/fakeAnimations';
import { FakeBridge } from '@/test/fakeBridge';
import { PageRoot } from './PageRoot';
import { mountPage } from './mountPage';

// The frame is fetched once the boot screen has painted; these tests end before it would be drawn.
vi.mock('./router', () => ({ AppRouter: () => null }));

// The page's own root element with the boot screen it is served with, and the inline script after it, run as the
// browser would before the first paint.
const html = readFileSync(resolve(process.cwd(), 'index.html'), 'utf8');
const served = /<div id="root">[\s\S]*?<\/div>\s*(?=<script>)/.exec(html)![0];
const keepOrDrop = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].at(-1)![1];

function servePage({ native, search = '', userAgent = navigator.userAgent }: { native: boolean; search?: string; userAgent?: string }) {
  document.body.innerHTML = served;
  window.history.replaceState(null, '', `/${search}`);
  const bridge = new FakeBridge();
  // The server start stays pending, as while the backend starts: the boot screen stays.
  bridge.on('start_server', () => new Promise(() => {}));
  if (native) window.__QUILLMAR_IPC__ = bridge;
  else delete window.__QUILLMAR_IPC__;
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(userAgent);
  new Function(keepOrDrop)();
  return bridge;
}

const page = (bridge: FakeBridge | null) => (
  <QueryClientProvider client={createQueryClient()}>
    <PlatformProvider platform={bridge ? createNativePlatform(bridge) : createBrowserPlatform()}>
      <PageRoot />
    </PlatformProvider>
  </QueryClientProvider>
);

let mounted: Root | null = null;
async function mount(bridge: FakeBridge | null) {
  await act(async () => {
    mounted = mountPage(document.getElementById('root')!, page(bridge));
  });
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  act(() => mounted?.unmount());
  mounted = null;
  delete window.__QUILLMAR_IPC__;
  window.history.replaceState(null, '', '/');
});

describe('the boot screen the page is served with', () => {
  it.each([
    ['the main window of the app', { native: true }, 'kept'],
    ['a browser tab (no bridge)', { native: false }, 'dropped'],
    ['the dictate window', { native: true, search: '?view=dictate' }, 'dropped'],
    ['a Windows user agent (other padding, no drag strip)', { native: true, userAgent: 'Mozilla/5.0 (Windows NT 10.0)' }, 'dropped'],
  ])('in %s is %s before the first paint', (_, how, fate) => {
    servePage(how);
    expect(document.querySelector('#root [data-testid=boot-screen]') ? 'kept' : 'dropped').toBe(fate);
  });

  it('is taken over as it stands by the first render: the same elements, no redrawing', async () => {
    const animations = installFakeAnimations();
    onTestFinished(animations.restore);
    const bridge = servePage({ native: true });
    // The message shimmers from the first paint on, with the sweep the page's own boot screen runs.
    expect(animations.started).toHaveLength(1);
    const [sweep] = animations.started;
    const own = shimmerSweep({ speed: 2, delay: 0, yoyo: false, direction: 'left' })!;
    expect(sweep.keyframes).toEqual(own.keyframes);
    expect(sweep.timing).toEqual(own.timing);
    sweep.currentTime = 700;
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const warnings = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const screenBefore = screen.getByTestId('boot-screen');
    const logo = screen.getByAltText('Quillmar');
    const message = screen.getByText('Warming up tensors...');
    await mount(bridge);
    expect(screen.getByTestId('boot-screen')).toBe(screenBefore);
    expect(screen.getByAltText('Quillmar')).toBe(logo);
    expect(screen.getByText('Warming up tensors...')).toBe(message);
    // The sweep goes on where it stood: not started again, nor a second one beside it.
    expect(sweep.target).toBe(message);
    expect(animations.started).toHaveLength(1);
    expect([sweep.playState, sweep.currentTime]).toEqual(['running', 700]);
    expect(errors).not.toHaveBeenCalled();
    expect(warnings).not.toHaveBeenCalled();
    // And it is the page's own from then on: the boot went on to start the server.
    expect(bridge.calls.map((c) => c.cmd)).toContain('start_server');
  });

  it('drawn differently from the first render, is replaced by the page (one boot screen, the right text)', async () => {
    const bridge = servePage({ native: true });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const warnings = vi.spyOn(console, 'warn').mockImplementation(() => {});
    screen.getByText('Warming up tensors...').textContent = 'An older first message...';
    await mount(bridge);
    expect(warnings).toHaveBeenCalledWith('The served boot screen was drawn anew:', expect.anything());
    expect(screen.getAllByTestId('boot-screen')).toHaveLength(1);
    expect(screen.getByText('Warming up tensors...')).toBeInTheDocument();
    expect(screen.queryByText('An older first message...')).toBeNull();
  });

  it('dropped before the first paint, leaves the page to draw into an empty root', async () => {
    const bridge = servePage({ native: true, search: '?view=dictate' });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount(bridge);
    expect(screen.queryByTestId('boot-screen')).toBeNull();
    expect(errors).not.toHaveBeenCalled();
  });
});
