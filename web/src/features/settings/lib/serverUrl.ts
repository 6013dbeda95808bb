export type ServerUrlCheck = { ok: true; url: string } | { ok: false; reason: 'invalid' | 'scheme' };

/**
 * Checks a backend address typed by the user. A bare "localhost:17493" parses as a URL whose scheme is
 * "localhost", which would pass a plain parse and then fail every request, so an http(s) scheme is required.
 * Blanks around the text and trailing slashes are dropped: the client appends paths that begin with "/".
 */
export function checkServerUrl(text: string): ServerUrlCheck {
  const trimmed = text.trim();
  let parsed: URL;
  try {
    parsed = new URL(trimmed);
  } catch {
    // "127.0.0.1:17493" fails to parse only for want of a scheme; say that rather than "not valid".
    return { ok: false, reason: !trimmed.includes('://') && parses(`http://${trimmed}`) ? 'scheme' : 'invalid' };
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return { ok: false, reason: 'scheme' };
  if (!parsed.host) return { ok: false, reason: 'invalid' };
  return { ok: true, url: trimmed.replace(/\/+$/, '') };
}

function parses(text: string): boolean {
  try {
    return !!new URL(text).host;
  } catch {
    return false;
  }
}
