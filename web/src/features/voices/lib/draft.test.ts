import { describe, expect, it } from 'vitest';
import { buildDraft, draftSampleFile, draftWorthKeeping, type DraftFields } from './draft';

const empty: DraftFields = { name: '', description: '', language: 'en', personality: '', referenceText: '', sampleFile: null };

describe('a closed create dialog keeps a draft', () => {
  it.each([
    [{}, false],
    [{ personality: 'Warm and dry.' }, false], // a personality alone is no profile yet
    [{ language: 'ja' }, false],
    [{ name: 'Anna' }, true],
    [{ description: 'x' }, true],
    [{ referenceText: 'Hello' }, true],
    [{ sampleFile: new File(['x'], 'a.wav') }, true],
  ])('%j → %s', (fields, kept) => expect(draftWorthKeeping({ ...empty, ...fields })).toBe(kept));
});

describe('the draft round trip', () => {
  it('brings the sample back with its name, type and bytes, without a recorded length', async () => {
    const bytes = new Uint8Array([0, 1, 2, 250, 255]);
    const sample = Object.assign(new File([bytes], 'recording-1.webm', { type: 'audio/webm' }), { recordedDuration: 3 });
    const draft = await buildDraft({ ...empty, name: 'Anna', language: '', sampleFile: sample }, 'upload');
    expect(draft).toMatchObject({ name: 'Anna', language: 'en', sampleMode: 'upload', sampleFileName: 'recording-1.webm', sampleFileType: 'audio/webm' });
    expect(draft.sampleFileData).toMatch(/^data:audio\/webm;base64,/);
    const back = draftSampleFile(draft)!;
    expect([back.name, back.type]).toEqual(['recording-1.webm', 'audio/webm']);
    expect(new Uint8Array(await back.arrayBuffer())).toEqual(bytes);
    expect((back as File & { recordedDuration?: number }).recordedDuration).toBeUndefined();
  });

  it.each([
    [{}, 'no file data'],
    [{ sampleFileData: 'data:audio/wav;base64,AAA', sampleFileName: 'a.wav' }, 'no type'],
    [{ sampleFileData: 'garbage', sampleFileName: 'a.wav', sampleFileType: 'audio/wav' }, 'no comma'],
    [{ sampleFileData: 'data:x;base64,@@@', sampleFileName: 'a.wav', sampleFileType: 'audio/wav' }, 'bad Base64'],
  ])('%j gives no file (%s)', (draft, _why) => expect(draftSampleFile(draft)).toBeNull());
});
