import { QueryClientProvider } from '@tanstack/react-query';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import { toast } from '@/hooks/use-toast';
import type { VoiceProfile } from '@/lib/api/types';
import { queryKeys } from '@/lib/query/keys';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { VoiceInspector } from './VoiceInspector';

vi.mock('@/hooks/use-toast', () => ({ toast: vi.fn() }));

const PROFILE = {
  id: 'p1',
  name: 'Anna',
  description: 'Warm',
  language: 'en',
  avatar_path: null,
  effects_chain: [{ type: 'gain', enabled: true, params: { gain_db: 3 } }],
} as unknown as VoiceProfile;

beforeEach(() => {
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  vi.mocked(toast).mockClear();
});
afterEach(() => vi.unstubAllGlobals());

function mount(effectsAnswer: () => Response) {
  const fetched = fakeFetch({
    '/profiles/p1': () => json(PROFILE),
    '/profiles/p1/effects': effectsAnswer,
    '/profiles/p1/samples': () => json([{ id: 's1', profile_id: 'p1', reference_text: 'The first sample.' }]),
    '/profiles': () => json([PROFILE]),
    '/effects/available': () => json({ effects: [] }),
  });
  vi.stubGlobal('fetch', fetched.fn);
  const client = createQueryClient();
  client.setQueryData(queryKeys.profile('p1'), PROFILE);
  render(
    <PlatformProvider platform={createBrowserPlatform()}>
      <QueryClientProvider client={client}>
        <VoiceInspector profileId="p1" />
      </QueryClientProvider>
    </PlatformProvider>,
  );
  const sent = () => fetched.requests.filter((r) => r.method === 'PUT').map((r) => new URL(r.url).pathname);
  return { requests: fetched.requests, sent };
}

describe('voice inspector', () => {
  it("shows the voice's chain and samples; removing the last step saves the profile, then an empty chain as null", async () => {
    const { requests, sent } = mount(() => json(PROFILE));
    expect(await screen.findByText('The first sample.')).toBeInTheDocument();
    expect(await screen.findAllByTestId('effect-step')).toHaveLength(1);
    expect(screen.queryByRole('button', { name: 'Save Changes' })).not.toBeInTheDocument();

    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith(expect.objectContaining({ description: '"Anna" saved.' })));
    expect(sent()).toEqual(['/profiles/p1', '/profiles/p1/effects']);
    const effects = requests.find((r) => r.method === 'PUT' && r.url.endsWith('/effects'))!;
    expect(await effects.json()).toEqual({ effects_chain: null });
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Save Changes' })).not.toBeInTheDocument());
  });

  it('a refused chain ends the save with its error and keeps the change to try again', async () => {
    mount(() => json({ detail: 'Unknown effect' }, 422, 'Unprocessable Entity'));
    fireEvent.click((await screen.findAllByRole('button', { name: 'Disable' }))[0]);
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    await waitFor(() =>
      expect(toast).toHaveBeenCalledWith(
        expect.objectContaining({ title: 'Effects update failed', description: 'Unknown effect', variant: 'destructive' }),
      ),
    );
    expect(toast).not.toHaveBeenCalledWith(expect.objectContaining({ description: '"Anna" saved.' }));
    expect(screen.getByRole('button', { name: 'Save Changes' })).toBeEnabled();
  });
});
