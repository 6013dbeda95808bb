import type { TFunction } from 'i18next';

// The shell's updater words a failure as a fixed lead of its own followed by the detail of what went wrong (the
// network's error, the server's status, the signature check's verdict). The lead is said in the interface's
// language; the detail is shown as it came.
const LEADS: readonly [RegExp, string][] = [
  [/^Could not fetch the update manifest: ([\s\S]*)$/, 'fetchManifest'],
  [/^Could not download the update: ([\s\S]*)$/, 'download'],
  [/^The new version did not start \(([\s\S]*)\); the previous version was put back$/, 'notStarted'],
  [/^Failed to download update$/, 'downloadFailed'],
  [/^Failed to install update$/, 'installFailed'],
  [/^An update is (?:already )?being downloaded or installed$/, 'busy'],
  [/^No update to download: check for updates first$/, 'nothingToDownload'],
];

/** The updater's error text for the screen: a known lead translated around its detail, anything else as it is. */
export function updateErrorText(error: string, t: TFunction): string {
  for (const [pattern, key] of LEADS) {
    const match = pattern.exec(error);
    if (match) return t(`settings.general.updates.errors.${key}`, { detail: match[1] ?? '' });
  }
  return error;
}
