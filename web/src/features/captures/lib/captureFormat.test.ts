import { describe, expect, it } from 'vitest';
import type { Capture } from '@/lib/api/types';
import {
  baseName,
  captureMarkdown,
  exportFileName,
  exportTranscriptText,
  filterCaptures,
  formatCaptureDate,
  formatDurationMs,
} from './captureFormat';

const c = (over: Partial<Capture> = {}): Capture => ({
  id: '3f2a9c4e-1111-2222',
  source: 'dictation',
  transcript_raw: '  um hello world  ',
  transcript_refined: 'Hello world.',
  language: 'en',
  stt_model: 'turbo',
  llm_model: '0.6B',
  duration_ms: 65_400,
  created_at: '2026-03-04T05:06:07',
  ...over,
});

describe('export formats', () => {
  it('names files by the first 8 characters of the id', () => {
    expect(exportFileName('3f2a9c4e-1111', 'audio')).toBe('capture_3f2a9c4e.wav');
    expect(exportFileName('3f2a9c4e-1111', 'transcript')).toBe('capture_3f2a9c4e.txt');
    expect(exportFileName('abc', 'markdown')).toBe('capture_abc.md');
  });

  it.each([
    ['refined when present', c(), 'Hello world.'],
    ['raw, trimmed, when the refined text is empty', c({ transcript_refined: '' }), 'um hello world'],
    ['raw when never refined', c({ transcript_refined: null }), 'um hello world'],
  ])('writes the transcript: %s', (_w, capture, text) => {
    expect(exportTranscriptText(capture)).toBe(text);
  });

  it('writes the whole Markdown document', () => {
    expect(captureMarkdown(c())).toBe(
      [
        '# Capture 3f2a9c4e-1111-2222',
        '',
        '- **Source:** dictation',
        '- **Created:** 2026-03-04T05:06:07',
        '- **Duration:** 1:05',
        '- **Language:** en',
        '- **STT model:** turbo',
        '- **LLM model:** 0.6B',
        '',
        '## Refined transcript',
        '',
        'Hello world.',
        '',
        '## Raw transcript',
        '',
        'um hello world',
        '',
      ].join('\n'),
    );
  });

  it('leaves out the lines of absent fields and blank transcripts', () => {
    const md = captureMarkdown(c({ duration_ms: null, language: null, stt_model: '', llm_model: null, transcript_refined: '   ' }));
    expect(md).toBe(
      '# Capture 3f2a9c4e-1111-2222\n\n- **Source:** dictation\n- **Created:** 2026-03-04T05:06:07\n\n## Raw transcript\n\num hello world\n',
    );
    expect(captureMarkdown(c({ duration_ms: 0 }))).toContain('- **Duration:** 0:00');
  });

  it('shows the chosen file by its name alone', () => {
    expect(baseName('/home/u/capture_1.md')).toBe('capture_1.md');
    expect(baseName('C:\\Users\\u\\capture_1.md')).toBe('capture_1.md');
  });
});

describe('list helpers', () => {
  it.each([
    [null, '0:00'],
    [0, '0:00'],
    [-5, '0:00'],
    [499, '0:00'],
    [500, '0:01'],
    [65_400, '1:05'],
  ])('formats %s ms as %s', (ms, text) => {
    expect(formatDurationMs(ms)).toBe(text);
  });

  it('searches raw and refined transcripts, trimmed and in any case', () => {
    const items = [c({ id: 'a', transcript_raw: 'Alpha', transcript_refined: null }), c({ id: 'b', transcript_raw: 'x', transcript_refined: 'Beta gamma' })];
    expect(filterCaptures(items, '  GAMMA ').map((i) => i.id)).toEqual(['b']);
    expect(filterCaptures(items, 'alp').map((i) => i.id)).toEqual(['a']);
    expect(filterCaptures(items, '   ')).toHaveLength(2);
  });

  it('reads a time without a zone as UTC', () => {
    expect(formatCaptureDate('2026-03-04T05:06:07', 'en')).toBe(formatCaptureDate('2026-03-04T05:06:07Z', 'en'));
  });
});
