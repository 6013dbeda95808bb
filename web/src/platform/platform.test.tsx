import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useServerStore } from '@/stores/serverStore';
import { FakeBridge } from '@/test/fakeBridge';
import { createNativePlatform } from './createPlatform';

beforeEach(() => {
  delete window.__quillmarServerStartedByApp;
  useServerStore.setState({ keepServerRunningOnClose: false });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

describe('window-close handshake, page side', () => {
  it.each([
    // keepRunning, startedByApp, stops the server
    [false, true, true],
    [false, false, false],
    [false, undefined, false],
    [true, true, false],
    [true, false, false],
  ])('keepRunning=%s startedByApp=%s → stop_server %s, always allows the close', async (keep, started, stops) => {
    useServerStore.setState({ keepServerRunningOnClose: keep });
    if (started !== undefined) window.__quillmarServerStartedByApp = started;
    const bridge = new FakeBridge();
    await createNativePlatform(bridge).lifecycle.setupWindowCloseHandler();

    bridge.fire('window-close-requested');
    await settle();

    expect(bridge.commandNames().includes('stop_server')).toBe(stops);
    expect(bridge.emitted).toEqual([{ event: 'window-close-allowed', payload: undefined }]);
  });

  it('allows the close after the stop has finished, even when the stop fails', async () => {
    window.__quillmarServerStartedByApp = true;
    let finishStop!: (v: unknown) => void;
    const bridge = new FakeBridge().on('stop_server', () => new Promise((_, reject) => (finishStop = reject)));
    await createNativePlatform(bridge).lifecycle.setupWindowCloseHandler();

    bridge.fire('window-close-requested');
    await settle();
    expect(bridge.emitted).toEqual([]);
    finishStop('Failed to stop: process gone');
    await settle();
    expect(bridge.emitted.map((e) => e.event)).toEqual(['window-close-allowed']);
  });
});

describe('lifecycle commands', () => {
  it.each([
    [undefined, {}],
    [null, {}],
    ['', { modelsDir: '' }],
    ['/models', { modelsDir: '/models' }],
  ])('restartServer(%j) sends %j', async (dir, args) => {
    const bridge = new FakeBridge().on('restart_server', () => 'http://127.0.0.1:17493');
    await createNativePlatform(bridge).lifecycle.restartServer(dir);
    expect(bridge.calls[0]).toEqual({ cmd: 'restart_server', args });
  });

  it('startServer leaves out an absent models folder and calls the ready slot', async () => {
    const bridge = new FakeBridge().on('start_server', () => 'http://127.0.0.1:17493');
    const platform = createNativePlatform(bridge);
    const ready = vi.fn();
    platform.lifecycle.onServerReady = ready;
    await expect(platform.lifecycle.startServer()).resolves.toBe('http://127.0.0.1:17493');
    expect(bridge.calls[0]).toEqual({ cmd: 'start_server', args: { remote: false } });
    expect(ready).toHaveBeenCalledTimes(1);
  });

  it('passes the shell error text on unchanged', async () => {
    const bridge = new FakeBridge().on('start_server', () => Promise.reject('Failed to spawn: denied'));
    await expect(createNativePlatform(bridge).lifecycle.startServer()).rejects.toBe('Failed to spawn: denied');
  });

  it('removes a server-log listener that was unsubscribed before the shell confirmed it', async () => {
    const bridge = new FakeBridge();
    bridge.autoConfirmListen = false;
    const lines: unknown[] = [];
    const unsubscribe = createNativePlatform(bridge).lifecycle.subscribeToServerLogs((l) => lines.push(l));
    unsubscribe();
    bridge.confirmListens();
    await settle();
    expect(bridge.listenerCount('server-log')).toBe(0);
    bridge.fire('server-log', { stream: 'stdout', line: 'late' });
    expect(lines).toEqual([]);
  });

  it('delivers server-log payloads until unsubscribed after confirmation', async () => {
    const bridge = new FakeBridge();
    const lines: unknown[] = [];
    const unsubscribe = createNativePlatform(bridge).lifecycle.subscribeToServerLogs((l) => lines.push(l));
    await settle();
    bridge.fire('server-log', { stream: 'stdout', line: 'ready' });
    unsubscribe();
    bridge.fire('server-log', { stream: 'stdout', line: 'after' });
    expect(lines).toEqual([{ stream: 'stdout', line: 'ready' }]);
    expect(bridge.listenerCount('server-log')).toBe(0);
  });
});

describe('files and audio', () => {
  it('writes nothing when the save dialog is cancelled', async () => {
    const bridge = new FakeBridge().on('plugin:dialog|save', () => null);
    expect(await createNativePlatform(bridge).filesystem.saveFile('a.wav', new Blob(['x']))).toBeNull();
    expect(bridge.commandNames()).toEqual(['plugin:dialog|save']);
    expect(bridge.calls[0].args).toEqual({ options: { defaultPath: 'a.wav', filters: [] } });
  });

  it('writes the blob bytes to the chosen path', async () => {
    const bridge = new FakeBridge().on('plugin:dialog|save', () => '/home/u/a.wav');
    const written = await createNativePlatform(bridge).filesystem.saveFile('a.wav', new Blob([new Uint8Array([1, 2, 255])]), [
      { name: 'Audio File', extensions: ['wav'] },
    ]);
    expect(written).toBe('/home/u/a.wav');
    expect(bridge.calls[1]).toEqual({ cmd: 'plugin:fs|write_file', args: { path: '/home/u/a.wav', data: [1, 2, 255] } });
  });

  it('refuses an unusable dialog answer', async () => {
    const bridge = new FakeBridge().on('plugin:dialog|save', () => ({ path: 1 }));
    await expect(createNativePlatform(bridge).filesystem.saveFile('a', new Blob([]))).rejects.toThrow(
      'Failed to resolve save path from dialog',
    );
  });

  it('decodes the captured WAV from Base64 into an audio/wav blob', async () => {
    const bytes = [82, 73, 70, 70, 0, 255, 128];
    const bridge = new FakeBridge().on('stop_system_audio_capture', () => btoa(String.fromCharCode(...bytes)));
    const blob = await createNativePlatform(bridge).audio.stopSystemAudioCapture();
    expect(blob.type).toBe('audio/wav');
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual(bytes);
  });

  it('sends audio as a byte array with the device ids', async () => {
    const bridge = new FakeBridge();
    await createNativePlatform(bridge).audio.playToDevices(new Uint8Array([0, 10, 255]).buffer, ['device_spk']);
    expect(bridge.calls[0]).toEqual({
      cmd: 'play_audio_to_devices',
      args: { audioData: [0, 10, 255], deviceIds: ['device_spk'] },
    });
  });

  it('answers "0.1.0" when the version cannot be read', async () => {
    const bridge = new FakeBridge().on('plugin:app|version', () => Promise.reject('no app plug-in'));
    await expect(createNativePlatform(bridge).metadata.getVersion()).resolves.toBe('0.1.0');
  });
});

describe('window drag strip', () => {
  it('asks the shell to move the window on a primary-button press, and does nothing in a browser', async () => {
    const { render, fireEvent } = await import('@testing-library/react');
    const { DragRegion } = await import('@/app/layout/DragRegion');
    const { container } = render(<DragRegion />);
    const strip = container.querySelector('[data-quillmar-drag-region]')!;
    fireEvent.mouseDown(strip, { button: 0, detail: 1 }); // no bridge: nothing to call

    const bridge = new FakeBridge();
    window.__QUILLMAR_IPC__ = bridge;
    try {
      fireEvent.mouseDown(strip, { button: 2, detail: 1 });
      fireEvent.mouseDown(strip, { button: 0, detail: 2 });
      fireEvent.mouseDown(strip, { button: 0, detail: 1 });
      expect(bridge.commandNames()).toEqual(['plugin:window|start_dragging']);
    } finally {
      delete window.__QUILLMAR_IPC__;
    }
  });
});
