import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import '@/lib/i18n';
import { PlatformProvider, createNativePlatform } from '@/platform';
import { FakeBridge } from '@/test/fakeBridge';
import { AppUpdatesSection } from './AppUpdatesSection';
import { ChangelogPage } from './ChangelogPage';

function mountSection(bridge: FakeBridge) {
  bridge.on('plugin:app|version', () => '0.5.0');
  const platform = createNativePlatform(bridge);
  render(
    <PlatformProvider platform={platform}>
      <AppUpdatesSection />
    </PlatformProvider>,
  );
  return platform;
}

const progress = (bridge: FakeBridge, payload: unknown) => act(() => bridge.fire('updater://download-progress', payload));

describe('App Updates section', () => {
  it('shows a failed check as an error, also when its text mentions 404', async () => {
    const bridge = new FakeBridge().on('plugin:updater|check', () => Promise.reject('Could not fetch the update manifest: the server answered 404 on a proxy'));
    mountSection(bridge);
    expect(await screen.findByText('v0.5.0')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Check' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('the server answered 404 on a proxy');
    expect(screen.getByText('Update error')).toBeInTheDocument();
    expect(screen.queryByText("You're up to date")).not.toBeInTheDocument();
  });

  it('shows one state at a time: checking, then the error alone, then up to date after a good check', async () => {
    let answer!: (v: unknown) => void;
    let fail!: (e: unknown) => void;
    const bridge = new FakeBridge().on(
      'plugin:updater|check',
      () =>
        new Promise((resolve, reject) => {
          answer = resolve;
          fail = reject;
        }),
    );
    mountSection(bridge);
    const states = () =>
      ["You're up to date", 'Checking…', 'Update error'].filter((text) => screen.queryByText(text) !== null);
    expect(states()).toEqual(["You're up to date"]);

    fireEvent.click(screen.getByRole('button', { name: 'Check' }));
    expect(await screen.findByText('Checking…')).toBeInTheDocument();
    expect(states()).toEqual(['Checking…']);
    await act(async () => fail('Could not resolve host: updates.example'));
    expect(states()).toEqual(['Update error']);

    fireEvent.click(screen.getByRole('button', { name: 'Check' }));
    await act(async () => {});
    expect(states()).toEqual(['Checking…']);
    await act(async () => answer(null));
    expect(states()).toEqual(["You're up to date"]);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('reads up to date when the shell answers nothing', async () => {
    const bridge = new FakeBridge().on('plugin:updater|check', () => null);
    mountSection(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'Check' }));
    await act(async () => {});
    expect(screen.getByText("You're up to date")).toBeInTheDocument();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('downloads with progress in MB and percent, then installs and relaunches', async () => {
    let finish!: () => void;
    const bridge = new FakeBridge()
      .on('plugin:updater|check', () => ({ version: '0.5.1' }))
      .on('plugin:updater|download', () => new Promise<void>((resolve) => (finish = resolve)));
    mountSection(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'Check' }));
    expect(await screen.findByText('Version 0.5.1 available')).toBeInTheDocument();
    expect(screen.getByText('Update to 0.5.1')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    expect(await screen.findByText('Downloading update…')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Check' })).toBeDisabled();
    expect(screen.queryByRole('button', { name: 'Download' })).not.toBeInTheDocument();
    await act(async () => {});
    progress(bridge, { event: 'Started', data: { contentLength: 104857600 } });
    progress(bridge, { event: 'Progress', data: { chunkLength: 52428800 } });
    expect(screen.getByText('50.0 MB / 100.0 MB')).toBeInTheDocument();
    expect(screen.getByText('50%')).toBeInTheDocument();
    progress(bridge, { event: 'Finished' });
    await act(async () => finish());
    expect(await screen.findByText('Update ready to install')).toBeInTheDocument();
    expect(screen.getByText('Version 0.5.1 has been downloaded. Restart to complete.')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Restart Now' }));
    await act(async () => {});
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith('plugin:updater|') || c.startsWith('plugin:process|'))).toEqual([
      'plugin:updater|check',
      'plugin:updater|download',
      'plugin:updater|install',
      'plugin:process|restart',
    ]);
  });

  it('a refused download clears the bar, shows why and offers the download again', async () => {
    let fail!: (e: string) => void;
    const bridge = new FakeBridge()
      .on('plugin:updater|check', () => ({ version: '0.5.1' }))
      .on('plugin:updater|download', () => new Promise<void>((_r, reject) => (fail = reject)));
    mountSection(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'Check' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Download' }));
    await act(async () => {});
    progress(bridge, { event: 'Started', data: { contentLength: 1000 } });
    progress(bridge, { event: 'Progress', data: { chunkLength: 300 } });
    expect(screen.getByText('30%')).toBeInTheDocument();
    await act(async () => fail('Update refused: the package is signed with another key (AB, expected CD)'));
    expect(screen.getByRole('alert')).toHaveTextContent('signed with another key');
    expect(screen.queryByText('30%')).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Download' })).toBeInTheDocument();
  });
});

describe('Changelog tab', () => {
  const text = [
    '# Changelog',
    '## [Unreleased]',
    ...Array.from({ length: 13 }, (_, i) => `- item ${i}`),
    '## [0.5.0] - 2026-12-13',
    '| Area | Change |',
    '|---|---|',
    '| Speech | **faster** |',
    '- Use `--fast`, see [docs](https://docs.test/a) or [local](javascript:alert(1))',
    ...Array.from({ length: 8 }, (_, i) => `line ${i}`),
    '[0.5.0]: https://x.test',
  ].join('\n');

  it('shows each entry with its date, the dev badge, formatting and the show-more toggle', () => {
    render(<ChangelogPage text={text} />);
    const [unreleased, released] = screen.getAllByRole('article');
    expect(within(unreleased).getByText('dev')).toBeInTheDocument();
    expect(within(released).queryByText('dev')).not.toBeInTheDocument();
    expect(within(released).getByText('2026-12-13')).toBeInTheDocument();
    // 13 lines fold, 12 do not.
    fireEvent.click(within(unreleased).getByRole('button', { name: 'Show more' }));
    expect(within(unreleased).getByRole('button', { name: 'Show less' })).toBeInTheDocument();
    expect(within(released).queryByRole('button')).not.toBeInTheDocument();
    expect(within(released).getByText('faster').tagName).toBe('STRONG');
    expect(within(released).queryByText('|---|---|')).not.toBeInTheDocument();
    expect(within(released).getByText('--fast').tagName).toBe('CODE');
    const link = within(released).getByRole('link', { name: 'docs' });
    expect(link).toHaveAttribute('href', 'https://docs.test/a');
    expect(link).toHaveAttribute('rel', 'noopener noreferrer');
    // Only web links open.
    expect(within(released).getByText(/local/)).toBeInTheDocument();
    expect(within(released).queryByRole('link', { name: 'local' })).not.toBeInTheDocument();
  });

  it('shows the compiled-in release notes', () => {
    render(<ChangelogPage />);
    expect(screen.getAllByRole('article').length).toBeGreaterThan(0);
    expect(screen.getByText('0.5.0')).toBeInTheDocument();
  });
});
