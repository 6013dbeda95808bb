import { describe, expect, it } from 'vitest';
import { UpdateManager, type DownloadEvent, type UpdaterBackend } from './updater';

function manager(overrides: Partial<UpdaterBackend>, ua = 'X11; Linux') {
  const restarts: number[] = [];
  const backend: UpdaterBackend = {
    check: async () => null,
    download: async () => {},
    install: async () => {},
    restart: async () => {
      restarts.push(1);
    },
    ...overrides,
  };
  return { m: new UpdateManager(backend, () => ua), restarts };
}

describe('update check', () => {
  it.each([
    ['404 Not Found', undefined],
    ['Could not fetch a valid release JSON: not found', undefined],
    ['You are up-to-date', undefined],
    ['No update available', undefined],
    ['signature mismatch', 'signature mismatch'],
  ])('failure "%s" leaves error %j', async (message, error) => {
    const { m } = manager({ check: async () => Promise.reject(new Error(message)) });
    await m.checkForUpdates();
    expect(m.getStatus()).toEqual({
      checking: false,
      available: false,
      downloading: false,
      installing: false,
      readyToInstall: false,
      ...(error ? { error } : {}),
    });
  });

  it('reports a found update to subscribers and offers it for download', async () => {
    const { m } = manager({ check: async () => ({ version: '0.6.0' }) });
    const seen: boolean[] = [];
    m.subscribe((s) => seen.push(s.checking));
    await m.checkForUpdates();
    expect(seen).toEqual([false, true, false]);
    expect(m.getStatus()).toMatchObject({ available: true, version: '0.6.0' });
  });
});

describe('download and install', () => {
  it('tracks progress in percent of the announced size', async () => {
    const progress: (number | undefined)[] = [];
    const { m } = manager({
      check: async () => ({ version: '0.6.0' }),
      download: async (_u, on: (e: DownloadEvent) => void) => {
        on({ event: 'Started', data: { contentLength: 200 } });
        on({ event: 'Progress', data: { chunkLength: 50 } });
        on({ event: 'Progress', data: { chunkLength: 101 } });
        on({ event: 'Finished' });
      },
    });
    await m.checkForUpdates();
    m.subscribe((s) => progress.push(s.downloadProgress));
    await m.downloadAndInstall();
    expect(progress).toEqual([undefined, undefined, 0, 25, 76, 100]);
    expect(m.getStatus()).toMatchObject({ readyToInstall: true, downloading: false, downloadedBytes: 151 });
  });

  it('keeps the offer after a failed download', async () => {
    const { m } = manager({
      check: async () => ({ version: '0.6.0' }),
      download: async () => Promise.reject(new Error('')),
    });
    await m.checkForUpdates();
    await m.downloadAndInstall();
    expect(m.getStatus()).toEqual({
      checking: false,
      available: true,
      version: '0.6.0',
      downloading: false,
      installing: false,
      readyToInstall: false,
      error: 'Failed to download update',
    });
  });

  it('does nothing before an update was found', async () => {
    const { m, restarts } = manager({});
    await m.downloadAndInstall();
    await m.restartAndInstall();
    expect(m.getStatus().downloading).toBe(false);
    expect(restarts).toEqual([]);
  });

  it('restarts after installing, except on Windows where the installer ends the app', async () => {
    for (const [ua, expected] of [
      ['X11; Linux x86_64', 1],
      ['Windows NT 10.0', 0],
    ] as const) {
      const { m, restarts } = manager({ check: async () => ({ version: '1' }) }, ua);
      await m.checkForUpdates();
      await m.restartAndInstall();
      expect(restarts.length).toBe(expected);
    }
  });
});
