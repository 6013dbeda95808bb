/** Turns a failed answer's `detail` (whatever shape the server chose) into one readable message. */
export function detailToMessage(detail: unknown, fallback: string): string {
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    return detail
      .map((d) => {
        if (d && typeof d === 'object') {
          const rec = d as Record<string, unknown>;
          if (typeof rec.msg === 'string') return rec.msg;
          if (typeof rec.message === 'string') return rec.message;
        }
        return JSON.stringify(d);
      })
      .join('; ');
  }
  if (detail !== null && typeof detail === 'object') {
    const rec = detail as Record<string, unknown>;
    return typeof rec.message === 'string' ? rec.message : JSON.stringify(detail);
  }
  return fallback;
}

/** A failed answer of the server, with its status. */
export class HttpStatusError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

/** The server's status for a failed request; undefined when no answer came (unreachable, aborted). */
export function statusOf(error: unknown): number | undefined {
  return error instanceof HttpStatusError ? error.status : undefined;
}

export async function errorFromResponse(response: Response): Promise<Error> {
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    body = { detail: response.statusText };
  }
  const detail = body !== null && typeof body === 'object' ? (body as Record<string, unknown>).detail : undefined;
  return new HttpStatusError(detailToMessage(detail, `HTTP error! status: ${response.status}`), response.status);
}
