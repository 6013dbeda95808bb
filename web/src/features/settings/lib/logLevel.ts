// The backend writes one access line per request ('INFO:     127.0.0.1:5123 - "GET /health HTTP/1.1" 200 OK').
// Most are the screens' own polling: successful reads, which tell a user nothing they can act on. A take being
// dictated sends its audio to the recogniser several times a second as it is recorded; those successful posts
// say as little.
const ACCESS_LINE = /"(GET|HEAD|OPTIONS|POST) (\S+) HTTP\/[\d.]+" (\d{3})\b/;
const SESSION_AUDIO = /^\/transcribe\/sessions\/[^/?]+\/audio(\?|$)/;

/** A line at debug level: the access line of a successful read. Changes, failures and other output are not. */
export function isDebugLogLine(line: string): boolean {
  const m = ACCESS_LINE.exec(line);
  if (m === null || Number(m[3]) >= 400) return false;
  return m[1] !== 'POST' || SESSION_AUDIO.test(m[2]);
}
