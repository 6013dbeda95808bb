// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useServerStore } from '@/stores/serverStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { apiClient } from './client';
import { detailToMessage, HttpStatusError } from './errors';

const BASE = 'http://127.0.0.1:17493';

let fetchStub: ReturnType<typeof fakeFetch>;

function serve(routes: Parameters<typeof fakeFetch>[0]) {
  fetchStub = fakeFetch(routes);
  vi.stubGlobal('fetch', fetchStub.fn);
  return fetchStub;
}

const lastRequest = () => fetchStub.requests[fetchStub.requests.length - 1];

beforeEach(() => {
  useServerStore.setState({ serverUrl: BASE });
});
afterEach(() => vi.unstubAllGlobals());

describe('URLs and query strings', () => {
  it.each([
    [{}, '/history'],
    [{ limit: 20, offset: 0 }, '/history?limit=20'],
    [{ limit: 20, offset: 40 }, '/history?limit=20&offset=40'],
    [{ profile_id: '', search: 'hi there', limit: 0 }, '/history?search=hi+there'],
    [{ profile_id: 'p1' }, '/history?profile_id=p1'],
  ])('listHistory(%j) asks for %s', async (query, expected) => {
    serve({ '/history': () => json({ items: [], total: 0 }) });
    await apiClient.listHistory(query);
    const url = new URL(lastRequest().url);
    expect(url.pathname + url.search).toBe(expected);
  });

  it('listCaptures without arguments asks for 50 from 0', async () => {
    serve({ '/captures': () => json({ items: [], total: 0 }) });
    await apiClient.listCaptures();
    expect(lastRequest().url).toBe(`${BASE}/captures?limit=50&offset=0`);
  });

  it('percent-encodes every id put into a path', async () => {
    serve({
      '/mcp/bindings/claude%20code%2Fwork': () => json({}),
      '/profiles/a%2F..%2Fb': () => json({}),
      '/stories/s%3F1/items/i%231': () => json({}),
    });
    await apiClient.deleteMCPBinding('claude code/work');
    await apiClient.getProfile('a/../b');
    await apiClient.removeStoryItem('s?1', 'i#1');
    expect(fetchStub.requests.map((r) => r.method)).toEqual(['DELETE', 'GET', 'DELETE']);
    expect(apiClient.getAudioUrl('g/1')).toBe(`${BASE}/audio/g%2F1`);
    expect(apiClient.getAvatarUrl('p 1', 3)).toBe(`${BASE}/profiles/p%201/avatar?v=3`);
  });

  it('does not normalise a base URL that ends in "/"', () => {
    useServerStore.setState({ serverUrl: `${BASE}/` });
    expect(apiClient.getAudioUrl('x')).toBe(`${BASE}//audio/x`);
    expect(apiClient.getGenerationStatusUrl('x')).toBe(`${BASE}//generate/x/status`);
  });

  it('reads the server address at every call', async () => {
    serve({ '/health': () => json({ status: 'healthy' }) });
    await apiClient.getHealth();
    useServerStore.setState({ serverUrl: 'http://127.0.0.1:4000' });
    await apiClient.getHealth();
    expect(fetchStub.requests.map((r) => new URL(r.url).port)).toEqual(['17493', '4000']);
  });
});

describe('request bodies', () => {
  it('sends JSON with its content type, also without a body, and leaves absent fields out', async () => {
    serve({ '/stories': () => json({ id: 's', name: 'n' }), '/profiles': () => json([]) });
    await apiClient.createStory({ name: '  Tale  ', description: '   ' });
    expect(lastRequest().headers.get('Content-Type')).toBe('application/json');
    expect(await lastRequest().json()).toEqual({ name: 'Tale' });
    await apiClient.listProfiles();
    expect(lastRequest().headers.get('Content-Type')).toBe('application/json');
  });

  it('creates a preset profile with the preset engine as default engine', async () => {
    serve({ '/profiles': () => json({ id: 'p' }) });
    await apiClient.createProfile({
      name: 'Bella',
      description: null,
      language: 'en',
      default_engine: 'qwen',
      personality: '  ',
      voice_type: 'preset',
      preset_engine: 'kokoro',
      preset_voice_id: 'af_bella',
    });
    expect(await lastRequest().json()).toEqual({
      name: 'Bella',
      description: null,
      language: 'en',
      default_engine: 'kokoro',
      voice_type: 'preset',
      preset_engine: 'kokoro',
      preset_voice_id: 'af_bella',
    });
  });

  it.each([
    ['cleared fields', { description: '  ', default_engine: null, personality: ' ' }, { description: null, default_engine: null, personality: null }],
    ['fields left out', {}, {}],
    ['set fields, trimmed', { description: 'Calm ', default_engine: 'qwen', personality: ' Kind ' }, { description: 'Calm', default_engine: 'qwen', personality: 'Kind' }],
  ])('a profile update with %s', async (_name, fields, sent) => {
    serve({ '/profiles/p': () => json({ id: 'p' }) });
    await apiClient.updateProfile('p', { name: 'Bella', language: 'en', ...fields });
    expect(await lastRequest().json()).toEqual({ name: 'Bella', language: 'en', ...sent });
  });

  it('createCapture without options sends source "file" and nothing else', async () => {
    serve({ '/captures': () => json({ id: 'c' }) });
    await apiClient.createCapture(new Blob(['wav'], { type: 'audio/wav' }));
    const form = await lastRequest().formData();
    expect([...form.keys()].sort()).toEqual(['file', 'source']);
    expect(form.get('source')).toBe('file');
    expect(lastRequest().headers.get('Content-Type')).toMatch(/^multipart\/form-data; boundary=/);
  });

  it('createCapture of a take sends its time and its own id', async () => {
    serve({ '/captures': () => json({ id: 'c' }) });
    await apiClient.createCapture(new Blob(['wav']), { source: 'dictation', recorded_at: 1700000000123.4, take_id: 't-1' });
    const form = await lastRequest().formData();
    expect(form.get('recorded_at')).toBe('1700000000123');
    expect(form.get('take_id')).toBe('t-1');
  });

  it('transcribeAudio without language and model sends only the file', async () => {
    serve({ '/transcribe': () => json({ text: 'hi' }) });
    await expect(apiClient.transcribeAudio(new Blob(['x']))).resolves.toEqual({ text: 'hi' });
    expect([...(await lastRequest().formData()).keys()]).toEqual(['file']);
  });

  it('applies effects as the new default version', async () => {
    serve({ '/generations/g/versions/apply-effects': () => json({ id: 'v2' }) });
    await apiClient.applyEffectsToGeneration('g', { effects_chain: [] });
    expect(await lastRequest().json()).toEqual({ effects_chain: [], set_as_default: true });
  });
});

describe('failures', () => {
  it.each([
    ['a text detail', json({ detail: 'Profile not found' }, 404), 'Profile not found'],
    ['an empty text detail', json({ detail: '' }, 400), ''],
    [
      'a list of validation records',
      json({ detail: [{ msg: 'name too long' }, { message: 'bad language' }, { loc: ['body'] }] }, 422),
      'name too long; bad language; {"loc":["body"]}',
    ],
    ['an object with a message', json({ detail: { message: 'busy', code: 7 } }, 409), 'busy'],
    ['an object without a message', json({ detail: { code: 7 } }, 409), '{"code":7}'],
    ['no detail', json({ error: 'x' }, 500), 'HTTP error! status: 500'],
    ['a numeric detail', json({ detail: 5 }, 500), 'HTTP error! status: 500'],
    ['a body that is not JSON', new Response('<html>', { status: 502, statusText: 'Bad Gateway' }), 'Bad Gateway'],
  ])('%s', async (_name, response, message) => {
    const status = response.status;
    serve({ '/profiles/p': () => response });
    // The server's status travels with the text, so callers can tell a refusal from a server that is not there.
    await expect(apiClient.getProfile('p')).rejects.toThrow(new HttpStatusError(message, status));
  });

  it('fails a JSON operation whose 2xx answer is not JSON', async () => {
    serve({ '/profiles/p': () => new Response('', { status: 200 }) });
    await expect(apiClient.deleteProfile('p')).rejects.toThrow(SyntaxError);
  });

  it('passes the network error on unchanged', async () => {
    serve({});
    await expect(apiClient.getHealth()).rejects.toThrow(new TypeError('Failed to fetch'));
  });

  it.each([
    ['a body text', new Response('unsupported codec', { status: 415 }), 'unsupported codec'],
    ['an empty body', new Response('', { status: 413 }), 'HTTP 413'],
  ])('importAudio reports %s', async (_n, response, message) => {
    serve({ '/generate/import': () => response });
    await expect(apiClient.importAudio(new Blob(['x']))).rejects.toThrow(new Error(message));
  });

  it('counts an already downloaded GPU backend as success', async () => {
    serve({ '/backend/download-cuda': () => json({ detail: 'CUDA backend already downloaded' }, 400) });
    await expect(apiClient.downloadCudaBackend()).resolves.toBeUndefined();
  });

  it('gives downloads as binary objects', async () => {
    serve({ '/effects/preview/g1': () => new Response(new Uint8Array([1, 2, 3]), { status: 200 }) });
    const blob = await apiClient.previewEffects('g1', []);
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([1, 2, 3]);
    expect(lastRequest().method).toBe('POST');
    expect(lastRequest().headers.get('Content-Type')).toBe('application/json');
  });
});

describe('detailToMessage', () => {
  it.each([
    [undefined, 'fb'],
    [null, 'fb'],
    [0, 'fb'],
    ['x', 'x'],
    [[], ''],
    [[{ msg: 'a' }, 'b'], 'a; "b"'],
  ])('%j → %j', (detail, expected) => {
    expect(detailToMessage(detail, 'fb')).toBe(expected);
  });
});
