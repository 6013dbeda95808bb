// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { LiveTranscription } from './liveTranscription';

function fakeApi() {
  let open!: (s: { id: string; sample_rate: number }) => void;
  const sent: Array<{ offset: number; samples: number[] }> = [];
  const answers: Array<() => void> = [];
  const api = {
    openTranscriptionSession: vi.fn(() => new Promise<{ id: string; sample_rate: number }>((r) => (open = r))),
    appendTranscriptionAudio: vi.fn((_id: string, offset: number, pcm: Int16Array) => {
      sent.push({ offset, samples: Array.from(pcm) });
      return new Promise<{ samples: number }>((r) => answers.push(() => r({ samples: offset + pcm.length })));
    }),
    closeTranscriptionSession: vi.fn(async () => ({})),
  };
  return { api, sent, answers, open: (rate = 16000) => open({ id: 's1', sample_rate: rate }) };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('LiveTranscription', () => {
  it('sends the pieces in order, one request at a time, joining those that wait', async () => {
    const f = fakeApi();
    const live = new LiveTranscription(f.api);
    live.push(new Int16Array([1, 2]), 16000);
    f.open();
    await flush();
    live.push(new Int16Array([3]), 16000);
    live.push(new Int16Array([4, 5]), 16000);
    await flush();
    expect(f.sent).toEqual([{ offset: 0, samples: [1, 2] }]);
    f.answers.shift()!();
    await flush();
    expect(f.sent[1]).toEqual({ offset: 2, samples: [3, 4, 5] });
    expect(live.finish()).toBe('s1');
    live.push(new Int16Array([6]), 16000);
    f.answers.shift()!();
    await flush();
    expect(f.sent).toHaveLength(2);
  });

  it('names no session that has not opened by the end, and closes it once it does', async () => {
    const f = fakeApi();
    const live = new LiveTranscription(f.api);
    expect(live.finish()).toBeNull();
    f.open();
    await flush();
    await flush();
    expect(f.api.closeTranscriptionSession).toHaveBeenCalledWith('s1');
  });

  it('sends nothing for a take at another rate than the recogniser hears', async () => {
    const f = fakeApi();
    const live = new LiveTranscription(f.api);
    f.open();
    await flush();
    live.push(new Int16Array([1]), 48000);
    await flush();
    expect(f.sent).toEqual([]);
  });
});
