import { vi } from 'vitest';

/** A stand-in for the web view's event-stream reader: tests push messages and errors by hand. */
export class FakeEventSource {
  static instances: FakeEventSource[] = [];
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  closed = false;
  constructor(public url: string) {
    FakeEventSource.instances.push(this);
  }
  close() {
    this.closed = true;
  }
  /** Sends one unnamed message; objects are sent as JSON text. */
  emit(data: unknown) {
    this.onmessage?.(new MessageEvent('message', { data: typeof data === 'string' ? data : JSON.stringify(data) }));
  }
  fail() {
    this.onerror?.(new Event('error'));
  }
  static open(): FakeEventSource[] {
    return FakeEventSource.instances.filter((s) => !s.closed);
  }
  /** The one open stream of a URL ending in `suffix`. */
  static byUrl(suffix: string): FakeEventSource {
    const found = FakeEventSource.open().filter((s) => s.url.endsWith(suffix));
    if (found.length !== 1) throw new Error(`expected one open stream on …${suffix}, found ${found.length}`);
    return found[0];
  }
}

/** Installs the fake for the current test; streams left open by a test are closed through their owners. */
export function installFakeEventSource() {
  FakeEventSource.instances = [];
  vi.stubGlobal('EventSource', FakeEventSource);
  return FakeEventSource;
}
