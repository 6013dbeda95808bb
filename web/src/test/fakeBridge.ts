import type { BridgeEvent, QuillmarIpc } from '@/platform/bridge';

type Handler = (e: BridgeEvent) => void;
type CommandImpl = (args: Record<string, unknown> | undefined) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

/**
 * What the shell receives for `value`: the real bridge carries a Uint8Array or ArrayBuffer beside the JSON text, and the
 * shell reads them exactly as the list of their byte values.
 */
function asTheShellSeesIt(value: unknown): unknown {
  if (value instanceof Uint8Array) return Array.from(value);
  if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
  if (Array.isArray(value)) return value.map(asTheShellSeesIt);
  if (value !== null && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, asTheShellSeesIt(v)]));
  }
  return value;
}

/**
 * Stands in for the shell's injected bridge: records invocations and emissions, answers commands
 * from a table and lets a test fire events at the page.
 */
export class FakeBridge implements QuillmarIpc {
  readonly calls: Call[] = [];
  readonly emitted: { event: string; payload: unknown }[] = [];
  readonly listeners = new Map<string, Set<Handler>>();
  /** Listens resolve only when this is true (or when `confirmListens` runs). */
  autoConfirmListen = true;
  private pendingListens: (() => void)[] = [];
  private commands = new Map<string, CommandImpl>();

  on(cmd: string, impl: CommandImpl): this {
    this.commands.set(cmd, impl);
    return this;
  }

  async invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    args = asTheShellSeesIt(args) as Record<string, unknown> | undefined;
    this.calls.push({ cmd, args });
    const impl = this.commands.get(cmd);
    if (!impl) return undefined as T;
    return (await impl(args)) as T;
  }

  listen<T>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<() => void> {
    this.calls.push({ cmd: `listen:${event}`, args: undefined });
    return new Promise((resolve) => {
      const confirm = () => {
        const set = this.listeners.get(event) ?? new Set();
        set.add(handler as Handler);
        this.listeners.set(event, set);
        resolve(() => set.delete(handler as Handler));
      };
      if (this.autoConfirmListen) confirm();
      else this.pendingListens.push(confirm);
    });
  }

  confirmListens() {
    const pending = this.pendingListens;
    this.pendingListens = [];
    for (const c of pending) c();
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ event, payload });
  }

  fire(event: string, payload?: unknown) {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commandNames(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

/** A fetch stand-in answering by path; each answer is a Response or a function building one. */
export function fakeFetch(routes: Record<string, (req: Request) => Response | Promise<Response>>) {
  const requests: Request[] = [];
  const fn = async (input: RequestInfo | URL, init?: RequestInit) => {
    const req = new Request(input, init);
    requests.push(req);
    const path = new URL(req.url).pathname;
    const route = routes[path];
    if (!route) throw new TypeError('Failed to fetch');
    return route(req);
  };
  return { fn, requests };
}

export const json = (body: unknown, status = 200, statusText = 'OK') =>
  new Response(JSON.stringify(body), { status, statusText, headers: { 'Content-Type': 'application/json' } });
