import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Profiler } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import { toast } from '@/hooks/use-toast';
import type { VoiceProfile } from '@/lib/api/types';
import { queryKeys } from '@/lib/query/keys';
import { createQueryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createBrowserPlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { useUIStore } from '@/stores/uiStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { en } from '@/lib/i18n/locales/en';
import { ja } from '@/lib/i18n/locales/ja';
import { zhCN } from '@/lib/i18n/locales/zh-CN';
import { zhTW } from '@/lib/i18n/locales/zh-TW';
import { ProfileForm } from './ProfileForm';

vi.mock('@/hooks/use-toast', () => ({ toast: vi.fn() }));

const PROFILE = {
  id: 'p1',
  name: 'Anna',
  description: 'Warm',
  language: 'en',
  personality: 'Calm and kind',
  default_engine: null,
  voice_type: 'cloned',
  avatar_path: null,
  sample_count: 1,
  effects_chain: null,
} as unknown as VoiceProfile;

beforeEach(() => {
  useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' });
  vi.mocked(toast).mockClear();
});
afterEach(() => {
  act(() => useUIStore.setState({ profileDialogOpen: false, editingProfileId: null }));
  vi.unstubAllGlobals();
});

/** The dialog editing "p1"; `stored` is what the server answers for the profile at the time of each request. */
function editProfile(stored: { current: VoiceProfile }, onCommit: () => void = () => undefined) {
  const fetched = fakeFetch({
    '/profiles/p1': (req) => (req.method === 'PUT' ? json({ ...stored.current }) : json(stored.current)),
    '/profiles/p1/samples': () => json([]),
    '/profiles': () => json([stored.current]),
    '/effects/available': () => json({ effects: [] }),
    '/effects/presets': () => json([]),
  });
  vi.stubGlobal('fetch', fetched.fn);
  const client = createQueryClient();
  client.setDefaultOptions({ queries: { ...client.getDefaultOptions().queries, retry: false } });
  client.setQueryData(queryKeys.profile('p1'), stored.current);
  act(() => useUIStore.setState({ profileDialogOpen: true, editingProfileId: 'p1' }));
  render(
    <PlatformProvider platform={createBrowserPlatform()}>
      <QueryClientProvider client={client}>
        <Profiler id="dialog" onRender={onCommit}>
          <ProfileForm />
        </Profiler>
      </QueryClientProvider>
    </PlatformProvider>,
  );
  const refetch = (next: Partial<VoiceProfile>) =>
    act(async () => {
      stored.current = { ...stored.current, ...next };
      await client.refetchQueries({ queryKey: queryKeys.profile('p1') });
    });
  const puts = () => fetched.requests.filter((r) => r.method === 'PUT' && new URL(r.url).pathname === '/profiles/p1');
  return { refetch, puts };
}

const field = (label: RegExp) => screen.getByLabelText(label) as HTMLInputElement | HTMLTextAreaElement;

describe('ProfileForm, editing a voice', () => {
  it('loads the stored profile, and follows a refetch while the user has changed nothing', async () => {
    const stored = { current: PROFILE };
    const { refetch } = editProfile(stored);
    await waitFor(() => expect(field(/^Name/)).toHaveValue('Anna'));
    expect(field(/^Description/)).toHaveValue('Warm');
    expect(field(/^Personality/)).toHaveValue('Calm and kind');
    await refetch({ description: 'Warm and bright' });
    await waitFor(() => expect(field(/^Description/)).toHaveValue('Warm and bright'));
  });

  it('keeps the user edits when the profile is fetched again (a sample added elsewhere, say)', async () => {
    const stored = { current: PROFILE };
    const { refetch, puts } = editProfile(stored);
    await waitFor(() => expect(field(/^Name/)).toHaveValue('Anna'));
    fireEvent.change(field(/^Name/), { target: { value: 'Anna B' } });
    fireEvent.change(field(/^Personality/), { target: { value: '' } });
    await refetch({ sample_count: 2, description: 'Changed on the server' });
    expect(field(/^Name/)).toHaveValue('Anna B');
    expect(field(/^Personality/)).toHaveValue('');

    // What is saved is what the user sees: the edited name and the cleared personality (sent as null).
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    await waitFor(() => expect(puts()).toHaveLength(1));
    const body = await puts()[0].clone().json();
    expect(body).toMatchObject({ name: 'Anna B', personality: null });
  });

  it('draws nothing again while its text fields are typed into: each keeps its own text', async () => {
    let commits = 0;
    editProfile({ current: PROFILE }, () => commits++);
    await waitFor(() => expect(field(/^Name/)).toHaveValue('Anna'));
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    const before = commits;
    for (const [label, text] of [[/^Name/, 'Anna Bell'], [/^Description/, 'Warm and low'], [/^Personality/, 'Calm']] as const) {
      for (let i = 0; i <= text.length; i++) fireEvent.change(field(label), { target: { value: text.slice(0, i) } });
      expect(field(label)).toHaveValue(text);
    }
    expect(commits).toBe(before);
  });

  it.each([
    ['a blank name', /^Name/, '', 'Name is required'],
    ['a name over 100 characters', /^Name/, 'x'.repeat(101), null],
    ['a description over 500 characters', /^Description/, 'x'.repeat(501), null],
    ['a personality over 2000 characters', /^Personality/, 'x'.repeat(2001), null],
  ])('refuses %s and sends nothing', async (_case, label, value, message) => {
    const stored = { current: PROFILE };
    const { puts } = editProfile(stored);
    await waitFor(() => expect(field(/^Name/)).toHaveValue('Anna'));
    fireEvent.change(field(label), { target: { value } });
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    await waitFor(() => expect(screen.getAllByText((_, el) => !!el?.classList.contains('text-destructive') && el.tagName === 'P')).not.toHaveLength(0));
    if (message) expect(screen.getByText(message)).toBeInTheDocument();
    expect(puts()).toHaveLength(0);
  });
});

// The sample panels record through the shell in the app: a fake shell hands out one take of silence.
function shellPlatform() {
  const base = createBrowserPlatform();
  let recording = false;
  const invoke = (async (cmd: string) => {
    if (cmd === 'start_microphone_take') {
      recording = true;
      return null;
    }
    if (cmd === 'stop_microphone_take') recording = false;
    // A tenth of a second of silence per read, 16-bit at 16 kHz.
    return { audio: btoa('\0'.repeat(3200)), sampleRate: 16000, total: 0, recording, error: null };
  }) as ReturnType<typeof createBrowserPlatform>['shell']['invoke'];
  return { ...base, metadata: { ...base.metadata, isNativeShell: true }, shell: { ...base.shell, invoke } };
}

describe('ProfileForm, recording a sample', () => {
  it('says what the finished take is and what to do next, and transcribes nothing by itself', async () => {
    const fetched = fakeFetch({
      '/transcribe': () => json({ text: 'should not be asked for' }),
      '/profiles': () => json([]),
    });
    vi.stubGlobal('fetch', fetched.fn);
    const client = createQueryClient();
    act(() => useUIStore.setState({ profileDialogOpen: true, editingProfileId: null, profileFormDraft: null }));
    render(
      <PlatformProvider platform={shellPlatform()}>
        <QueryClientProvider client={client}>
          <ProfileForm />
        </QueryClientProvider>
      </PlatformProvider>,
    );
    fireEvent.click(await screen.findByRole('button', { name: /Start Recording/ }));
    fireEvent.click(await screen.findByRole('button', { name: /Stop Recording/ }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith(expect.objectContaining({ title: 'Recording complete' })));
    const { description } = vi.mocked(toast).mock.calls.find(([t]) => t.title === 'Recording complete')![0];
    // What the description points to is there: the reference text field and the panel's Transcribe button.
    expect(description).toBe(en.profileForm.toast.recordingCompleteDescription);
    expect(screen.getByLabelText(en.profileForm.fields.referenceText)).toHaveValue('');
    expect(screen.getByRole('button', { name: en.audioSample.transcribe })).toBeEnabled();
    // Nothing fills the reference text behind the user's back.
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(fetched.requests.filter((r) => new URL(r.url).pathname === '/transcribe')).toHaveLength(0);
    expect(screen.getByLabelText(en.profileForm.fields.referenceText)).toHaveValue('');
  });

  // The toasts after a take name the field and the button by the words the dialog shows for them, in every language.
  it.each([
    ['en', en],
    ['ja', ja],
    ['zh-CN', zhCN],
    ['zh-TW', zhTW],
  ])('the take toasts in %s name the Reference Text field and the Transcribe button as the dialog shows them', (_lang, texts) => {
    for (const description of [texts.profileForm.toast.recordingCompleteDescription, texts.profileForm.toast.systemAudioCapturedDescription]) {
      expect(description).toContain(texts.profileForm.fields.referenceText);
      expect(description).toContain(texts.audioSample.transcribe);
    }
  });
});
