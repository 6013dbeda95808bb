import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/components/ui/toaster';
import { resetToastsForTest } from '@/hooks/use-toast';
import '@/lib/i18n';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createNativePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { FakeBridge, fakeFetch, json } from '@/test/fakeBridge';
import { useHotkeySyncStore } from '../stores/hotkeySyncStore';
import { CaptureSettingsTab } from './CaptureSettingsTab';

const model = (ready: boolean, display_name: string) => ({ ready, model_name: display_name, display_name, size_mb: 400 });

function setup({ settings = {} as Record<string, unknown>, stt = true, llm = true } = {}) {
  const puts: unknown[] = [];
  let record = {
    hotkey_enabled: false,
    chord_push_to_talk_keys: ['ControlRight', 'ShiftRight'],
    chord_toggle_to_talk_keys: ['ControlRight', 'ShiftRight', 'Space'],
    ...settings,
  };
  vi.stubGlobal(
    'fetch',
    fakeFetch({
      '/settings/captures': async (req) => {
        if (req.method === 'PUT') {
          const patch = await req.json();
          puts.push(patch);
          record = { ...record, ...patch };
        }
        return json(record);
      },
      '/capture/readiness': () => json({ stt: model(stt, 'Whisper Turbo'), llm: model(llm, 'Qwen3 0.6B') }),
      '/profiles': () => json([]),
      '/tasks/active': () => json({ downloads: [], generations: [] }),
      '/health/filesystem': () => json({ directories: [{ path: '/data/generations' }, { path: '/data/captures' }] }),
    }).fn,
  );
  const bridge = new FakeBridge()
    .on('check_input_monitoring_permission', () => true)
    .on('check_accessibility_permission', () => true);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <PlatformProvider platform={createNativePlatform(bridge)}>
        <MemoryRouter>
          <CaptureSettingsTab />
        </MemoryRouter>
        <Toaster />
      </PlatformProvider>
    </QueryClientProvider>,
  );
  return { puts, bridge };
}

beforeEach(() => {
  resetToastsForTest();
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  useHotkeySyncStore.setState({ armed: false, error: null });
});
afterEach(() => vi.unstubAllGlobals());

describe('capture settings', () => {
  it.each([
    ['both models missing', false, false, 'Whisper Turbo and Qwen3 0.6B still need to download. Open the Captures tab to start.'],
    ['only the refinement model missing', true, false, 'Qwen3 0.6B still needs to download. Open the Captures tab to start.'],
  ])('switching the shortcut on with %s says it is not armed yet', async (_w, stt, llm, text) => {
    const { puts } = setup({ stt, llm });
    await screen.findByText(/Whisper Turbo \(speech-to-text\)/);
    fireEvent.click(screen.getByRole('switch', { name: 'Global shortcut' }));
    expect(await screen.findByText('Shortcut on, but not yet armed')).toBeInTheDocument();
    expect(screen.getByText(text)).toBeInTheDocument();
    await vi.waitFor(() => expect(puts).toEqual([{ hotkey_enabled: true }]));
  });

  it('saves a new push-to-talk chord from the picker, and shows the captures folder', async () => {
    const { puts } = setup({ settings: { hotkey_enabled: true } });
    await screen.findByText('/data/captures');
    fireEvent.click(screen.getAllByRole('button', { name: 'Change' })[0]);
    fireEvent.keyDown(window, { code: 'AltLeft', key: 'Alt' });
    fireEvent.keyDown(window, { code: 'KeyK', key: 'k' });
    fireEvent.keyUp(window, { code: 'KeyK', key: 'k' });
    fireEvent.keyUp(window, { code: 'AltLeft', key: 'Alt' });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await vi.waitFor(() => expect(puts).toEqual([{ chord_push_to_talk_keys: ['Alt', 'KeyK'] }]));
  });

  it('shows a refused chord and the switch as off while the shell does not watch it', async () => {
    setup({ settings: { hotkey_enabled: true } });
    await screen.findByText('/data/captures');
    act(() => useHotkeySyncStore.setState({ armed: false, error: 'Unsupported key in push-to-talk chord: Function' }));
    expect(screen.getByRole('alert')).toHaveTextContent('Unsupported key in push-to-talk chord: Function');
    expect(screen.getByRole('switch', { name: 'Global shortcut' })).toHaveAttribute('aria-checked', 'false');
    act(() => useHotkeySyncStore.setState({ armed: true, error: null }));
    expect(screen.getByRole('switch', { name: 'Global shortcut' })).toHaveAttribute('aria-checked', 'true');
  });
});
