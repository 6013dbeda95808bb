import type { ActiveDownload } from '@/lib/api/types';

/**
 * What the problems panel lists: the server's failed downloads the user has not dismissed (with the text the
 * page's own tracking reported, when it has one), then failures only the page knows of.
 */
export function buildProblems(
  downloads: ActiveDownload[] | undefined,
  dismissed: ReadonlySet<string>,
  localErrors: ReadonlyMap<string, string>,
  now: () => string = () => new Date().toISOString(),
): Map<string, ActiveDownload> {
  const problems = new Map<string, ActiveDownload>();
  for (const d of downloads ?? []) {
    if (d.status !== 'error' || dismissed.has(d.model_name) || problems.has(d.model_name)) continue;
    const local = localErrors.get(d.model_name);
    problems.set(d.model_name, local !== undefined ? { ...d, error: local } : d);
  }
  for (const [model, error] of localErrors) {
    if (problems.has(model) || dismissed.has(model)) continue;
    problems.set(model, { model_name: model, status: 'error', error, started_at: now() });
  }
  return problems;
}
