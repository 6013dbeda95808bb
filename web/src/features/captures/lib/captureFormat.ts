import type { Capture } from '@/lib/api/types';
import type { TFunction } from 'i18next';
import { parseServerTimestamp } from '@/lib/api/time';
import i18n from '@/lib/i18n';

/** Whole seconds as m:ss; a missing, zero or negative length is 0:00. */
export function formatDurationMs(ms: number | null | undefined): string {
  if (!ms || ms <= 0) return '0:00';
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** Short month, day, hour and minutes in the interface language. */
export function formatCaptureDate(timestamp: string, language: string = i18n.language): string {
  return new Intl.DateTimeFormat(language || 'en', {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(parseServerTimestamp(timestamp));
}

/** A refined transcript that is an empty text counts as none. */
export function hasRefined(c: Pick<Capture, 'transcript_refined'>): boolean {
  return typeof c.transcript_refined === 'string' && c.transcript_refined !== '';
}

/** The text a capture stands for: refined when there is one, else raw. */
export function bestTranscript(c: Pick<Capture, 'transcript_raw' | 'transcript_refined'>): string {
  return hasRefined(c) ? (c.transcript_refined as string) : (c.transcript_raw ?? '');
}

/** Captures whose raw or refined transcript holds the search text (trimmed, any case). */
export function filterCaptures(items: Capture[], search: string): Capture[] {
  const q = search.trim().toLowerCase();
  if (!q) return items;
  return items.filter(
    (c) => (c.transcript_raw ?? '').toLowerCase().includes(q) || (c.transcript_refined ?? '').toLowerCase().includes(q),
  );
}

export type CaptureExportKind = 'audio' | 'transcript' | 'markdown';

export const EXPORT_FORMATS: Record<CaptureExportKind, { ext: string; filter: { name: string; extensions: string[] } }> = {
  audio: { ext: 'wav', filter: { name: 'Audio', extensions: ['wav'] } },
  transcript: { ext: 'txt', filter: { name: 'Text', extensions: ['txt'] } },
  markdown: { ext: 'md', filter: { name: 'Markdown', extensions: ['md'] } },
};

export function exportFileName(id: string, kind: CaptureExportKind): string {
  return `capture_${id.slice(0, 8)}.${EXPORT_FORMATS[kind].ext}`;
}

/** The transcript written by the TXT export: refined when not empty, else raw, trimmed. */
export function exportTranscriptText(c: Capture): string {
  return bestTranscript(c).trim();
}

export function captureMarkdown(c: Capture): string {
  const lines = [`# Capture ${c.id}`, '', `- **Source:** ${c.source}`, `- **Created:** ${c.created_at}`];
  if (c.duration_ms !== null && c.duration_ms !== undefined) lines.push(`- **Duration:** ${formatDurationMs(c.duration_ms)}`);
  if (c.language) lines.push(`- **Language:** ${c.language}`);
  if (c.stt_model) lines.push(`- **STT model:** ${c.stt_model}`);
  if (c.llm_model) lines.push(`- **LLM model:** ${c.llm_model}`);
  lines.push('');
  const refined = (c.transcript_refined ?? '').trim();
  const raw = (c.transcript_raw ?? '').trim();
  if (refined) lines.push('## Refined transcript', '', refined, '');
  if (raw) lines.push('## Raw transcript', '', raw, '');
  return lines.join('\n');
}

/** The part of a path after its last "/" or "\". */
export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

/**
 * Why a stored capture has no words, in the user's words and language; the server's own text (written for
 * developers) only for a kind this page does not know.
 */
export function notTranscribedReason(t: TFunction, capture: Capture): string {
  const error = capture.transcription_error;
  if (!error) return '';
  switch (error.kind) {
    case 'language': {
      const code = capture.language ?? '';
      const language = t(`settings.captures.transcription.language.${code}`, { defaultValue: code });
      return t('captures.transcript.notTranscribedReason.language', { language });
    }
    case 'busy':
    case 'failed':
    case 'interrupted':
      return t(`captures.transcript.notTranscribedReason.${error.kind}`);
    default:
      return error.detail;
  }
}
