import { QueryClientProvider } from '@tanstack/react-query';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import type { EffectStep, Generation, GenerationVersion } from '@/lib/api/types';
import { queryKeys } from '@/lib/query/keys';
import { createQueryClient } from '@/lib/query/queryClient';
import { usePlayerStore } from '@/stores/playerStore';
import { useServerStore } from '@/stores/serverStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { toast } from '@/hooks/use-toast';
import { ApplyEffectsDialog } from './ApplyEffectsDialog';

vi.mock('@/hooks/use-toast', () => ({ toast: vi.fn() }));

const RADIO: EffectStep[] = [
  { type: 'highpass', enabled: true, params: { cutoff_frequency_hz: 300 } },
  { type: 'compressor', enabled: false, params: { ratio: 4 } },
];

const version = (id: string, chain: EffectStep[] | null, isDefault = false) =>
  ({ id, generation_id: 'g1', label: id, effects_chain: chain, is_default: isDefault }) as unknown as GenerationVersion;

const generation = (versions: GenerationVersion[]) =>
  ({ id: 'g1', profile_id: 'p1', text: 'Hello there', status: 'completed', versions }) as unknown as Generation;

// Radix's pickers ask the pointer and scrolling parts of the DOM that jsdom leaves out.
beforeAll(() => {
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => {};
  Element.prototype.scrollIntoView ??= () => {};
});
beforeEach(() => {
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  usePlayerStore.getState().reset();
  vi.mocked(toast).mockClear();
});
afterEach(() => vi.unstubAllGlobals());

function mount(gen: Generation, applyAnswer: () => Response) {
  const fetched = fakeFetch({
    '/effects/available': () => json({ effects: [] }),
    '/effects/presets': () => json([{ id: 'radio', name: 'Radio', description: null, effects_chain: RADIO, is_builtin: true }]),
    '/generations/g1/versions/apply-effects': applyAnswer,
    '/history': () => json({ items: [], total: 0 }),
  });
  vi.stubGlobal('fetch', fetched.fn);
  const client = createQueryClient();
  client.setQueryData(queryKeys.availableEffects(), { effects: [] });
  const onClose = vi.fn();
  render(
    <QueryClientProvider client={client}>
      <ApplyEffectsDialog generation={gen} onClose={onClose} />
    </QueryClientProvider>,
  );
  return { requests: fetched.requests, onClose };
}

async function loadRadioPreset() {
  fireEvent.keyDown(await screen.findByRole('combobox', { name: 'Load preset…' }), { key: 'Enter' });
  fireEvent.click(await screen.findByRole('option', { name: /Radio/ }));
  await waitFor(() => expect(screen.getAllByTestId('effect-step')).toHaveLength(2));
}

describe('apply-effects dialog', () => {
  it('starts with an empty chain; a one-take generation has no source picker but sends its clean take as the source', async () => {
    usePlayerStore.getState().setAudio('http://x/audio/g1', 'g1', 'p1', 'Hello');
    const { requests, onClose } = mount(generation([version('v1', null, true)]), () =>
      json({ id: 'v2', generation_id: 'g1', label: 'v2', effects_chain: RADIO, is_default: true }),
    );
    const apply = screen.getByRole('button', { name: 'Apply' });
    expect(apply).toBeDisabled();
    expect(screen.queryByRole('combobox', { name: 'Source' })).not.toBeInTheDocument();

    await loadRadioPreset();
    expect(apply).toBeEnabled();
    fireEvent.click(apply);
    await waitFor(() => expect(onClose).toHaveBeenCalled());

    const sent = requests.find((r) => r.url.endsWith('/apply-effects'))!;
    expect(await sent.json()).toEqual({ effects_chain: RADIO, source_version_id: 'v1', set_as_default: true });
    expect(toast).toHaveBeenCalledWith({ title: 'Effects applied', description: 'A new version has been created.' });
    // The generation in the player switches to the new take at once.
    expect(usePlayerStore.getState()).toMatchObject({ audioUrl: 'http://127.0.0.1:17493/audio/version/v2', shouldAutoPlay: true });
  });

  it('with every take already processed no source is sent; a refused apply keeps the dialog open', async () => {
    const { requests, onClose } = mount(generation([version('v1', RADIO), version('v2', RADIO, true)]), () =>
      json({ detail: 'Source version is busy' }, 409, 'Conflict'),
    );
    expect(screen.getByRole('combobox', { name: 'Source' })).toHaveTextContent('Select source version');
    await loadRadioPreset();
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await waitFor(() =>
      expect(toast).toHaveBeenCalledWith(expect.objectContaining({ title: 'Failed to apply effects', variant: 'destructive' })),
    );
    const sent = requests.find((r) => r.url.endsWith('/apply-effects'))!;
    expect(await sent.json()).not.toHaveProperty('source_version_id');
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });
});
