import { QueryClientProvider } from '@tanstack/react-query';
import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invalidateAfter } from '@/lib/query/invalidation';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform, createNativePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { FakeBridge, fakeFetch, json } from '@/test/fakeBridge';
import { useHotkeySyncStore } from '../stores/hotkeySyncStore';
import { useChordSync } from './useChordSync';

const PTT = ['ControlRight', 'ShiftRight'];
const TOGGLE = ['ControlRight', 'ShiftRight', 'Space'];
const model = (ready: boolean, name: string) => ({ ready, model_name: name, display_name: name, size_mb: 400 });

function Sync() {
  useChordSync();
  return null;
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

interface Backend {
  settings: Record<string, unknown> | null;
  ready: boolean;
}

function setup(backend: Backend, bridge: FakeBridge | null = new FakeBridge()) {
  bridge?.on('check_input_monitoring_permission', () => true).on('check_accessibility_permission', () => true);
  const fetch = fakeFetch({
    '/settings/captures': () => (backend.settings ? json(backend.settings) : json({ detail: 'down' }, 503)),
    '/capture/readiness': () => json({ stt: model(backend.ready, 'whisper'), llm: model(backend.ready, 'qwen') }),
  });
  vi.stubGlobal('fetch', fetch.fn);
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <PlatformProvider platform={bridge ? createNativePlatform(bridge) : createBrowserPlatform()}>
        <Sync />
      </PlatformProvider>
    </QueryClientProvider>,
  );
  const hotkeyCalls = () => (bridge?.calls ?? []).filter((c) => c.cmd.endsWith('_hotkey'));
  return { client, fetch, hotkeyCalls };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  useHotkeySyncStore.setState({ armed: false, error: null });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('hotkey sync', () => {
  it('disarms while the models are missing and arms by itself once the change stream tells they are there', async () => {
    const backend: Backend = { settings: { hotkey_enabled: true, chord_push_to_talk_keys: PTT, chord_toggle_to_talk_keys: TOGGLE }, ready: false };
    const { client, hotkeyCalls } = setup(backend);
    await advance(0);
    expect(hotkeyCalls()).toEqual([{ cmd: 'disable_hotkey', args: undefined }]);

    // Nothing polls: without news the hotkey stays off.
    backend.ready = true;
    await advance(30_000);
    expect(hotkeyCalls()).toHaveLength(1);
    await act(() => invalidateAfter.serverChanged(client, ['models']));
    await advance(100);
    expect(hotkeyCalls().slice(1)).toEqual([{ cmd: 'enable_hotkey', args: { pushToTalk: PTT, toggleToTalk: TOGGLE } }]);
    expect(useHotkeySyncStore.getState()).toMatchObject({ armed: true, error: null });
  });

  it('re-arms with both lists when a chord changes, and not for the same keys again', async () => {
    const backend: Backend = { settings: { hotkey_enabled: true, chord_push_to_talk_keys: PTT, chord_toggle_to_talk_keys: TOGGLE }, ready: true };
    const { client, hotkeyCalls } = setup(backend);
    await advance(0);
    expect(hotkeyCalls().at(-1)?.cmd).toBe('enable_hotkey');
    const before = hotkeyCalls().length;
    act(() => client.setQueryData(['settings', 'captures'], { ...backend.settings, chord_push_to_talk_keys: ['Alt', 'KeyK'] }));
    await advance(0);
    act(() => client.setQueryData(['settings', 'captures'], { ...backend.settings, chord_push_to_talk_keys: ['Alt', 'KeyK'] }));
    await advance(0);
    expect(hotkeyCalls().slice(before)).toEqual([
      { cmd: 'enable_hotkey', args: { pushToTalk: ['Alt', 'KeyK'], toggleToTalk: TOGGLE } },
    ]);
  });

  it('waits for a settings record that holds both chords, asking again while the backend is not up', async () => {
    const backend: Backend = { settings: null, ready: true };
    const { hotkeyCalls, fetch } = setup(backend);
    await advance(3000);
    expect(hotkeyCalls()).toEqual([]);
    backend.settings = { hotkey_enabled: true, chord_push_to_talk_keys: PTT, chord_toggle_to_talk_keys: TOGGLE };
    await advance(5000);
    expect(hotkeyCalls().map((c) => c.cmd)).toEqual(['enable_hotkey']);
    const settingsReads = fetch.requests.filter((r) => r.url.endsWith('/settings/captures')).length;
    await advance(30_000);
    expect(fetch.requests.filter((r) => r.url.endsWith('/settings/captures'))).toHaveLength(settingsReads);
  });

  it('keeps a refused chord visible as the real state', async () => {
    const bridge = new FakeBridge().on('enable_hotkey', () =>
      Promise.reject('Unsupported key in push-to-talk chord: Function'),
    );
    const backend: Backend = { settings: { hotkey_enabled: true, chord_push_to_talk_keys: ['Function'], chord_toggle_to_talk_keys: TOGGLE }, ready: true };
    setup(backend, bridge);
    await advance(0);
    expect(useHotkeySyncStore.getState()).toMatchObject({
      armed: false,
      error: 'Unsupported key in push-to-talk chord: Function',
    });
    expect(console.warn).toHaveBeenCalledWith(
      '[chord-sync] enable_hotkey failed:',
      'Unsupported key in push-to-talk chord: Function',
    );
  });

  it('sends nothing outside the native shell, or with the shortcut off only disables', async () => {
    setup({ settings: { hotkey_enabled: true, chord_push_to_talk_keys: PTT, chord_toggle_to_talk_keys: TOGGLE }, ready: true }, null);
    await advance(0);
    const off = setup({ settings: { hotkey_enabled: false, chord_push_to_talk_keys: PTT, chord_toggle_to_talk_keys: TOGGLE }, ready: true });
    await advance(0);
    expect(off.hotkeyCalls().map((c) => c.cmd)).toEqual(['disable_hotkey']);
  });
});
