import type { Capture, CaptureSource } from '@/lib/api/types';
import { statusOf } from '@/lib/api/errors';

/**
 * Whether a refused upload may be offered again: the backend could not be reached, or failed on its side. A
 * refusal of the take itself (audio it cannot read, a bad field) is final.
 */
export function mayTryAgain(error: unknown): boolean {
  const status = statusOf(error);
  return status === undefined || status >= 500 || status === 408 || status === 429;
}

/** Waits before each new try of the oldest take: soon at first, then once a minute. */
export const KEPT_RETRY_MS = [2000, 5000, 15000, 30000, 60000];

interface Kept {
  file: File;
  source: CaptureSource;
  tries: number;
}

/**
 * Takes the backend did not take in, held by the page and offered again, oldest first, until it stores them. A
 * take stored later is never pasted: by then the user has moved on; it appears in the Captures list.
 */
export class KeptTakes {
  private takes: Kept[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private sending = false;

  constructor(
    private readonly upload: (file: File, source: CaptureSource) => Promise<Capture>,
    private readonly onStored: (capture: Capture) => void,
    private readonly waits: number[] = KEPT_RETRY_MS,
  ) {}

  get size(): number {
    return this.takes.length;
  }

  keep(file: File, source: CaptureSource): void {
    this.takes.push({ file, source, tries: 0 });
    this.schedule();
  }

  /** Offers the kept takes now (the backend answered another request, say). */
  async flush(): Promise<void> {
    if (this.sending) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.sending = true;
    try {
      while (this.takes.length > 0) {
        const take = this.takes[0];
        try {
          const capture = await this.upload(take.file, take.source);
          this.takes.shift();
          this.onStored(capture);
        } catch (e) {
          if (mayTryAgain(e)) {
            take.tries += 1;
            break;
          }
          this.takes.shift();
          console.warn('[dictate] a kept take was refused:', e);
        }
      }
    } finally {
      this.sending = false;
    }
    this.schedule();
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    if (this.timer || this.sending || this.takes.length === 0) return;
    const wait = this.waits[Math.min(this.takes[0].tries, this.waits.length - 1)];
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, wait);
  }
}
