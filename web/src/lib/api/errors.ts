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

export async function errorFromResponse(response: Response): Promise<Error> {
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    body = { detail: response.statusText };
  }
  const detail = body !== null && typeof body === 'object' ? (body as Record<string, unknown>).detail : undefined;
  return new Error(detailToMessage(detail, `HTTP error! status: ${response.status}`));
}
