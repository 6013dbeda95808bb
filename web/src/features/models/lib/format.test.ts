// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { ActiveDownload } from '@/lib/api/types';
import { MODEL_DESCRIPTIONS, groupModels, licenseLabel } from './catalog';
import {
  downloadProgressText,
  formatBytes,
  formatCount,
  formatModelSize,
  formatPipelineTag,
  hubLanguages,
  hubLicense,
} from './format';
import { buildProblems } from './problems';

describe('number formats', () => {
  it.each([
    [0, '0 B'],
    [1536, '1.5 KB'],
    [1024 ** 2 * 5.25, '5.3 MB'],
    [1024 ** 3 * 2, '2.0 GB'],
  ])('bytes %d → %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [undefined, null],
    [0, null],
    [512, '512.0 MB'],
    [1023.96, '1024.0 MB'],
    [1024, '1.00 GB'],
    [2048, '2.00 GB'],
  ])('size %s MB → %s', (mb, text) => expect(formatModelSize(mb)).toBe(text));

  it.each([
    [999, '999'],
    [1000, '1.0k'],
    [12_345, '12.3k'],
    [2_500_000, '2.5M'],
  ])('count %d → %s', (n, text) => expect(formatCount(n)).toBe(text));

  it('pipeline tag words are capitalised', () => {
    expect(formatPipelineTag('text-to-speech')).toBe('Text To Speech');
    expect(formatPipelineTag('automatic-speech-recognition')).toBe('Automatic Speech Recognition');
  });
});

describe('download progress line', () => {
  const entry = (over: Partial<ActiveDownload>): ActiveDownload => ({
    model_name: 'm',
    status: 'downloading',
    started_at: '',
    ...over,
  });
  it.each([
    [entry({ current: 1536, total: 3072, progress: 50.04 }), 0, '1.5 KB / 3.0 KB (50%)'],
    [entry({ current: 1536, total: 3072, progress: 50.04 }), 1, '1.5 KB / 3.0 KB (50.0%)'],
    [entry({ total: 0, filename: 'model.bin' }), 0, 'model.bin'],
    [entry({}), 1, null],
    [undefined, 0, null],
  ] as const)('%#', (e, decimals, text) => expect(downloadProgressText(e, decimals)).toBe(text));
});

describe('model catalogue', () => {
  it('groups by prefix in server order and drops unknown names', () => {
    const m = (model_name: string) => ({ model_name, display_name: model_name, downloaded: false, downloading: false, loaded: false });
    const groups = groupModels([m('whisper-turbo'), m('kokoro'), m('mystery-model'), m('qwen3-0.6b'), m('whisper-base'), m('qwen-tts-1.7B')]);
    expect(groups.voiceGeneration.map((x) => x.model_name)).toEqual(['kokoro', 'qwen-tts-1.7B']);
    expect(groups.transcription.map((x) => x.model_name)).toEqual(['whisper-turbo', 'whisper-base']);
    expect(groups.languageModels.map((x) => x.model_name)).toEqual(['qwen3-0.6b']);
    expect(MODEL_DESCRIPTIONS['mystery-model']).toBeUndefined();
  });

  it('hub details: license from the card or a tag, languages listed up to ten', () => {
    expect(licenseLabel('apache-2.0')).toBe('Apache 2.0');
    expect(licenseLabel('other')).toBe('other');
    expect(hubLicense({ cardData: { license: 'mit' }, tags: ['license:apache-2.0'] })).toBe('mit');
    expect(hubLicense({ tags: ['pytorch', 'license:cc-by-4.0'] })).toBe('cc-by-4.0');
    expect(hubLicense({})).toBeNull();
    const langs = (n: number) => ({ cardData: { language: Array.from({ length: n }, (_, i) => `l${i}`) } });
    expect(hubLanguages(langs(11))).toEqual({ kind: 'count', count: 11 });
    expect(hubLanguages(langs(10))).toEqual({ kind: 'list', list: 'l0, l1, l2, l3, l4, l5, l6, l7, l8, l9' });
    expect(hubLanguages(langs(0))).toBeNull();
  });
});

describe('problems', () => {
  const failed = (model_name: string, error?: string): ActiveDownload => ({
    model_name,
    status: 'error',
    error,
    started_at: 't0',
  });
  it('server failures first (with the local text), then local-only ones, dismissed ones nowhere', () => {
    const problems = buildProblems(
      [failed('a', 'server says'), { ...failed('b'), status: 'downloading' }, failed('c', 'x'), failed('a', 'dup')],
      new Set(['c', 'e']),
      new Map([
        ['a', 'stream says'],
        ['d', 'only local'],
        ['e', 'dismissed'],
      ]),
      () => 'now',
    );
    expect([...problems.values()]).toEqual([
      { model_name: 'a', status: 'error', error: 'stream says', started_at: 't0' },
      { model_name: 'd', status: 'error', error: 'only local', started_at: 'now' },
    ]);
  });
});
