// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { isDebugLogLine } from './logLevel';

describe('log line level', () => {
  it.each([
    ['INFO:     127.0.0.1:50412 - "GET /health HTTP/1.1" 200 OK', true],
    ['INFO:     127.0.0.1:50412 - "GET /tasks/active HTTP/1.1" 304 Not Modified', true],
    ['INFO:     127.0.0.1:50412 - "OPTIONS /profiles HTTP/1.1" 204 No Content', true],
    ['INFO:     127.0.0.1:50412 - "GET /profiles/x HTTP/1.1" 404 Not Found', false],
    ['INFO:     127.0.0.1:50412 - "GET /models/status HTTP/1.1" 500 Internal Server Error', false],
    ['INFO:     127.0.0.1:50412 - "POST /generate HTTP/1.1" 200 OK', false],
    ['INFO:     127.0.0.1:50412 - "DELETE /history/1 HTTP/1.1" 200 OK', false],
    ['INFO:     127.0.0.1:50412 - "POST /transcribe/sessions/3f2a-9c/audio HTTP/1.1" 200 OK', true],
    ['INFO:     127.0.0.1:50412 - "POST /transcribe/sessions/3f2a-9c/audio HTTP/1.1" 404 Not Found', false],
    ['INFO:     127.0.0.1:50412 - "POST /transcribe/sessions HTTP/1.1" 200 OK', false],
    ['INFO:     127.0.0.1:50412 - "POST /transcribe/sessions HTTP/1.1" 503 Service Unavailable', false],
    ['INFO:     127.0.0.1:50412 - "DELETE /transcribe/sessions/3f2a-9c HTTP/1.1" 200 OK', false],
    ['INFO:     127.0.0.1:50412 - "POST /transcribe HTTP/1.1" 200 OK', false],
    ['ERROR:    GET /models/status failed: disk full', false],
    ['Server is ready!', false],
    ['', false],
  ])('%s → %s', (line, debug) => expect(isDebugLogLine(line)).toBe(debug));
});
