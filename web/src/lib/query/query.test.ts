import { QueryClient, QueryClientProvider, QueryObserver } from '@tanstack/react-query';
import { act, renderHook, waitFor } from '@testing-library/react';
import { createElement, type ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Capture, CaptureReadiness, CaptureSettings } from '@/lib/api/types';
import { useServerStore } from '@/stores/serverStore';
import { fakeFetch, json } from '@/test/fakeBridge';
import { addCaptureToCache, removeMcpBinding } from './cacheWrites';
import { queryKeys } from './keys';
import { activeTasksQuery, captureReadinessQuery, cudaStatusQuery, mcpBindingsQuery, modelStatusQuery } from './queries';
import { createQueryClient } from './queryClient';
import { updateCaptureSettings, useMcpBindings } from './settings';

const settings = { stt_model: 'turbo', llm_model: '0.6B', hotkey_enabled: false } as CaptureSettings;

beforeEach(() => useServerStore.setState({ serverUrl: 'http://127.0.0.1:17493' }));
afterEach(() => vi.unstubAllGlobals());

describe('cache defaults', () => {
  it('uses the agreed stale time, cache time, retry and focus rules', () => {
    const q = createQueryClient().getDefaultOptions().queries!;
    expect([q.staleTime, q.gcTime, q.retry, q.refetchOnWindowFocus]).toEqual([300_000, 600_000, 1, false]);
  });
});

describe('refresh intervals', () => {
  // Nothing polls at rest (the change stream tells); a list with a download in it is asked again while it runs.
  function intervalOf(options: { refetchInterval?: unknown }, data: unknown) {
    const fn = options.refetchInterval;
    return typeof fn === 'function' ? (fn as (q: { state: { data: unknown } }) => number | false)({ state: { data } }) : fn;
  }
  const ready = (stt: boolean, llm: boolean) => ({ stt: { ready: stt }, llm: { ready: llm } }) as CaptureReadiness;
  const model = (downloading: boolean) => ({ model_name: 'm', display_name: 'M', downloaded: false, downloading, loaded: false });

  it.each([
    ['capture readiness, unknown', captureReadinessQuery(), undefined, undefined],
    ['capture readiness, a model missing', captureReadinessQuery(), ready(true, false), undefined],
    ['capture readiness, complete', captureReadinessQuery(), ready(true, true), undefined],
    ['active tasks, unknown', activeTasksQuery(), undefined, false],
    ['active tasks, a failed download', activeTasksQuery(), { downloads: [{ model_name: 'm', status: 'error' }] }, false],
    ['active tasks, a download running', activeTasksQuery(), { downloads: [{ model_name: 'm', status: 'downloading' }] }, 1000],
    ['model status, unknown', modelStatusQuery(), undefined, false],
    ['model status, none downloading', modelStatusQuery(), { models: [model(false)] }, false],
    ['model status, one downloading', modelStatusQuery(), { models: [model(false), model(true)] }, 5000],
    ['GPU build, not downloading', cudaStatusQuery('u', true), { available: false, downloading: false }, false],
    ['GPU build, downloading', cudaStatusQuery('u', true), { available: false, downloading: true }, 5000],
    ['MCP bindings', mcpBindingsQuery(), { items: [] }, undefined],
  ])('%s', (_name, options, data, expected) => {
    expect(intervalOf(options as { refetchInterval?: unknown }, data)).toBe(expected);
  });
});

describe('optimistic capture-settings update', () => {
  it('shows the change at once and puts the old record back when the server refuses', async () => {
    let reject!: (r: Response) => void;
    vi.stubGlobal('fetch', fakeFetch({ '/settings/captures': () => new Promise<Response>((_, r) => (reject = r)) }).fn);
    const client = new QueryClient();
    client.setQueryData(queryKeys.captureSettings(), settings);
    const pending = updateCaptureSettings(client, { hotkey_enabled: true });
    await vi.waitFor(() => expect(reject).toBeTypeOf('function'), { timeout: 10_000 });
    expect(client.getQueryData<CaptureSettings>(queryKeys.captureSettings())?.hotkey_enabled).toBe(true);
    reject(json({ detail: 'locked' }, 409));
    await expect(pending).rejects.toThrow();
    expect(client.getQueryData(queryKeys.captureSettings())).toEqual(settings);
  });

  it("takes the server's whole record as the truth", async () => {
    const answer = { ...settings, hotkey_enabled: true, language: 'en' };
    const fetch = fakeFetch({ '/settings/captures': () => json(answer) });
    vi.stubGlobal('fetch', fetch.fn);
    const client = new QueryClient();
    client.setQueryData(queryKeys.captureSettings(), settings);
    await updateCaptureSettings(client, { hotkey_enabled: true });
    expect(client.getQueryData(queryKeys.captureSettings())).toEqual(answer);
    expect(await fetch.requests[0].json()).toEqual({ hotkey_enabled: true });
  });

  it.each([
    [{ stt_model: null }, true],
    [{ llm_model: '4B' }, true],
    [{ hotkey_enabled: true }, false],
  ])('patch %j refreshes readiness: %s', async (patch, refreshes) => {
    vi.stubGlobal('fetch', fakeFetch({ '/settings/captures': () => json(settings) }).fn);
    const client = new QueryClient();
    const spy = vi.spyOn(client, 'invalidateQueries');
    await updateCaptureSettings(client, patch as Partial<CaptureSettings>);
    expect(spy.mock.calls.some(([f]) => JSON.stringify(f?.queryKey) === '["capture-readiness"]')).toBe(refreshes);
  });
});

describe('direct cache writes', () => {
  const capture = (id: string) => ({ id, transcript_raw: id }) as Capture;

  it('puts a new capture first once, and never creates a list', async () => {
    const client = new QueryClient();
    await addCaptureToCache(client, capture('c0'));
    expect(client.getQueryData(queryKeys.captures())).toBeUndefined();

    client.setQueryData(queryKeys.captures(), { items: [capture('c1')], total: 1 });
    await addCaptureToCache(client, capture('c2'));
    await addCaptureToCache(client, capture('c2'));
    expect(client.getQueryData(queryKeys.captures())).toEqual({ items: [capture('c2'), capture('c1')], total: 2 });
  });

  it('restores a removed MCP binding when the server refuses', async () => {
    vi.stubGlobal('fetch', fakeFetch({ '/mcp/bindings/a%20b': () => json({ detail: 'no' }, 500) }).fn);
    const client = new QueryClient();
    const list = { items: [{ client_id: 'a b' }, { client_id: 'c' }] };
    client.setQueryData(queryKeys.mcpBindings(), list);
    await expect(removeMcpBinding(client, 'a b')).rejects.toThrow('no');
    expect(client.getQueryData(queryKeys.mcpBindings())).toEqual(list);
  });
});

describe('prefix matching', () => {
  it('an invalidation of (profiles) reaches a profile and its samples', async () => {
    const client = new QueryClient();
    for (const key of [queryKeys.profiles(), queryKeys.profile('p'), queryKeys.profileSamples('p'), queryKeys.stories()]) {
      client.setQueryData(key, []);
    }
    await client.invalidateQueries({ queryKey: queryKeys.profiles() });
    const stale = client
      .getQueryCache()
      .getAll()
      .filter((q) => q.state.isInvalidated)
      .map((q) => JSON.stringify(q.queryKey));
    expect(stale.sort()).toEqual(['["profiles","p","samples"]', '["profiles","p"]', '["profiles"]'].sort());
    expect(QueryObserver).toBeDefined();
  });
});

describe('MCP bindings accessor', () => {
  it('lists, upserts and removes bindings, refetching the list after each change', async () => {
    let items = [{ client_id: 'a b', label: null, profile_id: null, last_seen_at: null }];
    let releaseDelete!: () => void;
    const server = fakeFetch({
      '/mcp/bindings': async (req) => {
        if (req.method === 'PUT') {
          const body = await req.clone().json();
          items = [...items, { ...body, last_seen_at: null }];
          return json(body);
        }
        return json({ items });
      },
      '/mcp/bindings/a%20b': () =>
        new Promise<Response>((resolve) => {
          releaseDelete = () => {
            items = items.filter((b) => b.client_id !== 'a b');
            resolve(json({ ok: true }));
          };
        }),
    });
    vi.stubGlobal('fetch', server.fn);
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const wrapper = ({ children }: { children: ReactNode }) => createElement(QueryClientProvider, { client }, children);
    const { result } = renderHook(() => useMcpBindings(), { wrapper });

    expect(result.current.bindings).toEqual([]);
    await waitFor(() => expect(result.current.bindings.map((b) => b.client_id)).toEqual(['a b']));

    await act(() => result.current.upsertAsync({ client_id: 'cursor', label: 'Cursor', profile_id: 'p1' }));
    const put = server.requests.find((r) => r.method === 'PUT')!;
    expect(await put.json()).toEqual({ client_id: 'cursor', label: 'Cursor', profile_id: 'p1' });
    await waitFor(() => expect(result.current.bindings.map((b) => b.client_id)).toEqual(['a b', 'cursor']));

    act(() => result.current.remove('a b'));
    await waitFor(() => expect(result.current.bindings.map((b) => b.client_id)).toEqual(['cursor']));
    const getsBeforeAnswer = server.requests.filter((r) => r.method === 'GET').length;
    releaseDelete();
    await waitFor(() =>
      expect(server.requests.filter((r) => r.method === 'GET').length).toBeGreaterThan(getsBeforeAnswer),
    );
    expect(result.current.bindings.map((b) => b.client_id)).toEqual(['cursor']);
  });
});
