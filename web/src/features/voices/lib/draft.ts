import type { SampleMode } from '../components/SampleSources';

/** An unsaved new profile, kept in memory while the app runs. */
export interface ProfileDraft {
  name: string;
  description: string;
  language: string;
  personality: string;
  referenceText: string;
  sampleMode: SampleMode;
  sampleFileName?: string;
  sampleFileType?: string;
  sampleFileData?: string;
}

export interface DraftFields {
  name: string;
  description: string;
  language: string;
  personality: string;
  referenceText: string;
  sampleFile: File | null;
}

/** Only these make a closed dialog worth keeping; a personality alone is not a profile yet. */
export function draftWorthKeeping(fields: Pick<DraftFields, 'name' | 'description' | 'referenceText' | 'sampleFile'>): boolean {
  return !!fields.name || !!fields.description || !!fields.referenceText || !!fields.sampleFile;
}

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export async function buildDraft(fields: DraftFields, sampleMode: SampleMode): Promise<ProfileDraft> {
  const draft: ProfileDraft = {
    name: fields.name,
    description: fields.description,
    language: fields.language || 'en',
    personality: fields.personality,
    referenceText: fields.referenceText,
    sampleMode,
  };
  if (fields.sampleFile) {
    try {
      draft.sampleFileData = await readAsDataUrl(fields.sampleFile);
      draft.sampleFileName = fields.sampleFile.name;
      draft.sampleFileType = fields.sampleFile.type;
    } catch {
      // An unreadable file is left out; the texts are still worth keeping.
    }
  }
  return draft;
}

/** The draft's sample as a file again: same name, type and bytes (no recorded length). */
export function draftSampleFile(draft: Partial<ProfileDraft>): File | null {
  if (!draft.sampleFileData || !draft.sampleFileName || draft.sampleFileType === undefined) return null;
  const comma = draft.sampleFileData.indexOf(',');
  if (comma < 0) return null;
  try {
    const binary = atob(draft.sampleFileData.slice(comma + 1));
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    return new File([bytes], draft.sampleFileName, { type: draft.sampleFileType });
  } catch {
    return null;
  }
}

export function isProfileDraft(value: unknown): value is ProfileDraft {
  return !!value && typeof value === 'object' && typeof (value as ProfileDraft).name === 'string';
}
