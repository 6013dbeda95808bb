import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/components/ui/toaster';
import { resetToastsForTest } from '@/hooks/use-toast';
import '@/lib/i18n';
import { queryKeys } from '@/lib/query/keys';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { useUIStore } from '@/stores/uiStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { MainPage, USABLE_MARK } from './MainPage';

// The history list and the generate box have tests of their own; here only the import matters.
vi.mock('@/features/history/components/HistoryTable', () => ({ HistoryTable: () => null }));
vi.mock('@/features/generation/components/FloatingGenerateBox', () => ({ FloatingGenerateBox: () => null }));

function setup(answer: () => Response) {
  const fetch = fakeFetch({ '/profiles/import': answer });
  vi.stubGlobal('fetch', fetch.fn);
  const client = createQueryClient();
  client.setQueryData(queryKeys.profiles(), []);
  render(
    <QueryClientProvider client={client}>
      <PlatformProvider platform={createBrowserPlatform()}>
        <MainPage />
        <Toaster />
      </PlatformProvider>
    </QueryClientProvider>,
  );
  const input = screen.getByTestId('import-profile-input') as HTMLInputElement;
  const choose = (name: string) => fireEvent.change(input, { target: { files: [new File(['zip'], name)] } });
  return { fetch, client, input, choose };
}

beforeEach(() => {
  resetToastsForTest();
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
});
afterEach(() => vi.unstubAllGlobals());

describe('profile import from the main page', () => {
  it('refuses a plain .zip without opening the dialog', () => {
    const { choose, fetch } = setup(() => json({}));
    choose('voice.zip');
    expect(screen.getByText('Please select a valid .quillmar.zip file')).toBeInTheDocument();
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(fetch.requests).toHaveLength(0);
  });

  it('imports the chosen archive, refreshes the profiles and closes the dialog', async () => {
    const { choose, fetch, client, input } = setup(() => json({ id: 'p1' }));
    choose('anna.quillmar.zip');
    expect(screen.getByRole('dialog')).toHaveTextContent('Import the profile from "anna.quillmar.zip"');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Import' })));
    await vi.waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument(), { timeout: 10_000 });
    expect(fetch.requests[0].method).toBe('POST');
    expect((await fetch.requests[0].formData()).has('file')).toBe(true);
    expect(client.getQueryState(queryKeys.profiles())?.isInvalidated).toBe(true);
    expect(screen.getByText('Voice profile imported successfully')).toBeInTheDocument();
    expect(input.value).toBe('');
  });

  it('keeps the dialog open with the file after a failed import', async () => {
    const { choose } = setup(() => json({ detail: 'Invalid archive: missing profile.json' }, 400));
    choose('anna.quillmar.zip');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Import' })));
    await screen.findByText('Invalid archive: missing profile.json');
    expect(screen.getByText('Failed to import profile')).toBeInTheDocument();
    expect(screen.getByRole('dialog')).toHaveTextContent('anna.quillmar.zip');
    expect(screen.getByRole('button', { name: 'Import' })).toBeEnabled();
  });

  it('Cancel forgets the file; Create Voice opens the profile dialog', () => {
    const { choose, fetch } = setup(() => json({}));
    choose('anna.quillmar.zip');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(fetch.requests).toHaveLength(0);
    useUIStore.setState({ profileDialogOpen: false });
    // The header's button; the empty list offers one too.
    fireEvent.click(screen.getAllByRole('button', { name: 'Create Voice' })[0]);
    expect(useUIStore.getState().profileDialogOpen).toBe(true);
  });
});

describe('the mark of the first usable screen', () => {
  const usable = () => performance.getEntriesByName(USABLE_MARK).length;
  const nextFrame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0))));

  it('is set once, after the first frame that shows both the voices and the history, and asks for nothing', async () => {
    performance.clearMarks(USABLE_MARK);
    const { client, fetch } = setup(() => json({}));
    await nextFrame();
    // The voices are in (setup), the history not yet.
    expect(usable()).toBe(0);
    act(() => client.setQueryData(queryKeys.history({ limit: 20, offset: 0 }), { items: [], total: 0 }));
    await nextFrame();
    expect(usable()).toBe(1);
    // Later changes of the lists leave the first moment alone.
    act(() => client.setQueryData(queryKeys.profiles(), []));
    await nextFrame();
    expect(usable()).toBe(1);
    expect(fetch.requests).toHaveLength(0);
  });
});
