import { apiClient } from '@/lib/api/client';

/** The rate the backend's recogniser hears; a take at another rate is transcribed from its file alone. */
export const LIVE_SAMPLE_RATE = 16000;

type Api = Pick<typeof apiClient, 'openTranscriptionSession' | 'appendTranscriptionAudio' | 'closeTranscriptionSession'>;

function joined(parts: Int16Array[]): Int16Array {
  const out = new Int16Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/**
 * A take sent to the backend's recogniser while it is recorded, so that once it ends only its last moments are
 * left to decode. Pieces go one request at a time; those that pile up meanwhile go together in the next. Only a
 * head start: the capture's own file is what counts, and the backend decodes the file whenever the session does
 * not match it. Any failure here just ends the head start.
 */
export class LiveTranscription {
  private readonly id: Promise<string | null>;
  private settledId: string | null | undefined = undefined;
  private pending: Int16Array[] = [];
  private sent = 0;
  private sending = false;
  private stopped = false;
  private broken = false;

  constructor(private readonly api: Api = apiClient) {
    this.id = api
      .openTranscriptionSession()
      .then((s) => (s.sample_rate === LIVE_SAMPLE_RATE ? s.id : null))
      .catch(() => null)
      .then((id) => (this.settledId = id));
  }

  push(samples: Int16Array, sampleRate: number): void {
    if (this.stopped || this.broken) return;
    if (sampleRate !== LIVE_SAMPLE_RATE) {
      this.broken = true;
      return;
    }
    this.pending.push(samples);
    void this.pump();
  }

  /**
   * Sends nothing more and answers the session to name with the take's capture, or null when there is none yet
   * (the backend decodes the whole file then, and a session that opens later is closed).
   */
  finish(): string | null {
    this.stopped = true;
    this.pending = [];
    if (this.settledId === undefined) {
      void this.discard();
      return null;
    }
    // Whatever part of the take reached the session is the beginning of the file: the backend goes on from there.
    return this.settledId;
  }

  /** Sends nothing more and closes the session: the take was dropped. */
  async discard(): Promise<void> {
    this.stopped = true;
    this.pending = [];
    const id = await this.id;
    if (id) await this.api.closeTranscriptionSession(id).catch(() => {});
  }

  private async pump(): Promise<void> {
    if (this.sending) return;
    this.sending = true;
    try {
      const id = await this.id;
      if (!id) {
        this.broken = true;
        return;
      }
      while (this.pending.length > 0 && !this.stopped && !this.broken) {
        const chunk = joined(this.pending);
        this.pending = [];
        try {
          await this.api.appendTranscriptionAudio(id, this.sent, chunk);
          this.sent += chunk.length;
        } catch {
          this.broken = true;
        }
      }
    } finally {
      this.sending = false;
    }
  }
}
