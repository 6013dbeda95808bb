// The backend writes one access line per request ('INFO:     127.0.0.1:5123 - "GET /health HTTP/1.1" 200 OK').
// Most are the screens' own polling: successful reads, which tell a user nothing they can act on.
const ACCESS_LINE = /"(GET|HEAD|OPTIONS) \S+ HTTP\/[\d.]+" (\d{3})\b/;

/** A line at debug level: the access line of a successful read. Changes, failures and other output are not. */
export function isDebugLogLine(line: string): boolean {
  const m = ACCESS_LINE.exec(line);
  return m !== null && Number(m[2]) < 400;
}
