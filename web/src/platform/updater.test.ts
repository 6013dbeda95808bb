// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { UpdateManager, type DownloadEvent, type FoundUpdate, type UpdaterBackend, type UpdateStatus } from './updater';

const IDLE: UpdateStatus = { checking: false, available: false, downloading: false, installing: false, readyToInstall: false };

function manager(overrides: Partial<UpdaterBackend>, ua = 'X11; Linux') {
  const calls: string[] = [];
  const backend: UpdaterBackend = {
    check: async () => null,
    download: async () => {},
    install: async () => {},
    restart: async () => {},
    ...overrides,
  };
  const logged: UpdaterBackend = {
    check: () => (calls.push('check'), backend.check()),
    download: (u, on) => (calls.push(`download ${u.version}`), backend.download(u, on)),
    install: (u) => (calls.push(`install ${u.version}`), backend.install(u)),
    restart: () => (calls.push('restart'), backend.restart()),
  };
  return { m: new UpdateManager(logged, () => ua), calls };
}

/** A backend whose answers are queued: each check, download or install takes the next one. */
function scripted() {
  const checks: Array<FoundUpdate | null | Error> = [];
  const downloads: Array<Array<DownloadEvent | Error> | Error> = [];
  const installs: Array<Error | undefined> = [];
  const backend: Partial<UpdaterBackend> = {
    check: async () => {
      const next = checks.shift();
      if (next instanceof Error) throw next;
      return next ?? null;
    },
    download: async (_u, on) => {
      const next = downloads.shift() ?? [];
      if (next instanceof Error) throw next;
      // A download may fail part way: events up to the error, then the error.
      for (const e of next) {
        if (e instanceof Error) throw e;
        on(e);
      }
    },
    install: async () => {
      const next = installs.shift();
      if (next) throw next;
    },
  };
  return { checks, downloads, installs, backend };
}

const FOUND = { version: '0.5.1' };
const FULL: DownloadEvent[] = [
  { event: 'Started', data: { contentLength: 100 } },
  { event: 'Progress', data: { chunkLength: 100 } },
  { event: 'Finished' },
];

type Step = 'check' | 'download' | 'install';
interface Row {
  name: string;
  checks?: Array<FoundUpdate | null | Error>;
  downloads?: Array<Array<DownloadEvent | Error> | Error>;
  installs?: Array<Error | undefined>;
  steps: Step[];
  want: UpdateStatus;
  calls?: string[];
}

describe('update manager state table', () => {
  const rows: Row[] = [
    { name: 'nothing newer', checks: [null], steps: ['check'], want: IDLE },
    { name: 'update found', checks: [FOUND], steps: ['check'], want: { ...IDLE, available: true, version: '0.5.1' } },
    // Only the shell's "nothing" answer reads as up to date; failures show, whatever their words.
    ...['404 Not Found', 'Command plugin:updater|check not found', 'You are up-to-date', 'No update available'].map(
      (message): Row => ({ name: `failure "${message}"`, checks: [new Error(message)], steps: ['check'], want: { ...IDLE, error: message } }),
    ),
    {
      name: 'a later empty check drops the earlier finding',
      checks: [FOUND, null],
      steps: ['check', 'check', 'download'],
      want: IDLE,
      calls: ['check', 'check'],
    },
    {
      name: 'a later failed check drops the earlier finding',
      checks: [FOUND, new Error('offline')],
      steps: ['check', 'check', 'download'],
      want: { ...IDLE, error: 'offline' },
      calls: ['check', 'check'],
    },
    {
      name: 'download finished',
      checks: [FOUND],
      downloads: [FULL],
      steps: ['check', 'download'],
      want: { ...IDLE, available: true, version: '0.5.1', readyToInstall: true, totalBytes: 100, downloadedBytes: 100, downloadProgress: 100 },
    },
    {
      name: 'no check once the update is ready',
      checks: [FOUND, null],
      downloads: [FULL],
      steps: ['check', 'download', 'check'],
      want: { ...IDLE, available: true, version: '0.5.1', readyToInstall: true, totalBytes: 100, downloadedBytes: 100, downloadProgress: 100 },
      calls: ['check', 'download 0.5.1'],
    },
    {
      name: 'no second download once ready',
      checks: [FOUND],
      downloads: [FULL, FULL],
      steps: ['check', 'download', 'download'],
      want: { ...IDLE, available: true, version: '0.5.1', readyToInstall: true, totalBytes: 100, downloadedBytes: 100, downloadProgress: 100 },
      calls: ['check', 'download 0.5.1'],
    },
    {
      name: 'failed download offers it again',
      checks: [FOUND],
      downloads: [[{ event: 'Started', data: { contentLength: 100 } }, { event: 'Progress', data: { chunkLength: 30 } }, new Error('Update refused: the signature does not match')]],
      steps: ['check', 'download'],
      want: { ...IDLE, available: true, version: '0.5.1', error: 'Update refused: the signature does not match' },
    },
    {
      name: 'refused download shows why',
      checks: [FOUND],
      downloads: [new Error('Update refused: the package is signed with another key')],
      steps: ['check', 'download'],
      want: { ...IDLE, available: true, version: '0.5.1', error: 'Update refused: the package is signed with another key' },
    },
    {
      name: 'failed install keeps the restart button',
      checks: [FOUND],
      downloads: [FULL],
      installs: [new Error('Cannot install the update: the install folder /opt/q is not writable')],
      steps: ['check', 'download', 'install'],
      want: {
        ...IDLE,
        available: true,
        version: '0.5.1',
        readyToInstall: true,
        totalBytes: 100,
        downloadedBytes: 100,
        downloadProgress: 100,
        error: 'Cannot install the update: the install folder /opt/q is not writable',
      },
      calls: ['check', 'download 0.5.1', 'install 0.5.1'],
    },
    {
      name: 'install relaunches',
      checks: [FOUND],
      downloads: [FULL],
      steps: ['check', 'download', 'install'],
      want: { ...IDLE, available: true, version: '0.5.1', readyToInstall: true, installing: true, totalBytes: 100, downloadedBytes: 100, downloadProgress: 100 },
      calls: ['check', 'download 0.5.1', 'install 0.5.1', 'restart'],
    },
    { name: 'nothing to download or install before a finding', steps: ['download', 'install'], want: IDLE, calls: [] },
  ];

  it.each(rows)('$name', async (row) => {
    const s = scripted();
    s.checks.push(...(row.checks ?? []));
    s.downloads.push(...(row.downloads ?? []));
    s.installs.push(...(row.installs ?? []));
    const { m, calls } = manager(s.backend);
    for (const step of row.steps) {
      if (step === 'check') await m.checkForUpdates();
      else if (step === 'download') await m.downloadAndInstall();
      else await m.restartAndInstall();
    }
    expect(m.getStatus()).toEqual(row.want);
    if (row.calls) expect(calls).toEqual(row.calls);
  });
});

describe('overlap', () => {
  it('ignores a check and a second download while a download runs', async () => {
    let release!: () => void;
    const { m, calls } = manager({
      check: async () => FOUND,
      download: (_u, on) =>
        new Promise<void>((resolve) => {
          on({ event: 'Started', data: { contentLength: 10 } });
          release = () => {
            on({ event: 'Finished' });
            resolve();
          };
        }),
    });
    await m.checkForUpdates();
    const first = m.downloadAndInstall();
    await m.checkForUpdates();
    await m.downloadAndInstall();
    expect(m.getStatus()).toMatchObject({ downloading: true, available: true });
    release();
    await first;
    expect(calls).toEqual(['check', 'download 0.5.1']);
    expect(m.getStatus().readyToInstall).toBe(true);
  });
});

describe('download progress', () => {
  it('tracks percent of the announced size, clamped to 0–100', async () => {
    const progress: (number | undefined)[] = [];
    const { m } = manager({
      check: async () => FOUND,
      download: async (_u, on: (e: DownloadEvent) => void) => {
        on({ event: 'Started', data: { contentLength: 200 } });
        on({ event: 'Progress', data: { chunkLength: 50 } });
        on({ event: 'Progress', data: { chunkLength: 101 } });
        // A server that sends more than it announced must not push the bar past its end.
        on({ event: 'Progress', data: { chunkLength: 400 } });
        on({ event: 'Finished' });
      },
    });
    await m.checkForUpdates();
    m.subscribe((s) => progress.push(s.downloadProgress));
    await m.downloadAndInstall();
    expect(progress).toEqual([undefined, undefined, 0, 25, 76, 100, 100]);
    expect(m.getStatus()).toMatchObject({ readyToInstall: true, downloading: false, downloadedBytes: 551 });
  });

  it('shows no percent while the size is unknown', async () => {
    const seen: UpdateStatus[] = [];
    const { m } = manager({
      check: async () => FOUND,
      download: async (_u, on) => {
        on({ event: 'Started', data: { contentLength: null } });
        on({ event: 'Progress', data: { chunkLength: 5 } });
        on({ event: 'Finished' });
      },
    });
    await m.checkForUpdates();
    m.subscribe((s) => seen.push(s));
    await m.downloadAndInstall();
    expect(seen.map((s) => s.downloadProgress)).toEqual([undefined, undefined, 0, undefined, 100]);
    expect(seen[3]).toMatchObject({ totalBytes: 0, downloadedBytes: 5 });
  });

  it('keeps the offer after a failed download with the fixed text when the error has none', async () => {
    const { m } = manager({ check: async () => FOUND, download: async () => Promise.reject(new Error('')) });
    await m.checkForUpdates();
    await m.downloadAndInstall();
    expect(m.getStatus()).toEqual({ ...IDLE, available: true, version: '0.5.1', error: 'Failed to download update' });
  });
});

describe('install', () => {
  it('restarts after installing, except on Windows where the installer ends the app', async () => {
    for (const [ua, expected] of [
      ['X11; Linux x86_64', ['check', 'install 0.5.1', 'restart']],
      ['Windows NT 10.0', ['check', 'install 0.5.1']],
    ] as const) {
      const { m, calls } = manager({ check: async () => FOUND }, ua);
      await m.checkForUpdates();
      await m.restartAndInstall();
      expect(calls).toEqual(expected);
    }
  });

  it('a failed relaunch is an install failure with the fixed text when the error has none', async () => {
    const { m } = manager({ check: async () => FOUND, restart: async () => Promise.reject('') });
    await m.checkForUpdates();
    await m.restartAndInstall();
    expect(m.getStatus()).toMatchObject({ installing: false, error: 'Failed to install update' });
  });
});

describe('subscribers', () => {
  it('get the status at once and every change until they leave', async () => {
    const { m } = manager({ check: async () => FOUND });
    const seen: boolean[] = [];
    const leave = m.subscribe((s) => seen.push(s.checking));
    await m.checkForUpdates();
    leave();
    await m.checkForUpdates();
    expect(seen).toEqual([false, true, false]);
  });
});
