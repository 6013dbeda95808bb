// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { checkServerUrl } from './serverUrl';

describe('backend address check', () => {
  it.each([
    ['http://127.0.0.1:17493', { ok: true, url: 'http://127.0.0.1:17493' }],
    ['https://voice.example.org', { ok: true, url: 'https://voice.example.org' }],
    ['  http://localhost:17493/  ', { ok: true, url: 'http://localhost:17493' }],
    ['http://[::1]:17493//', { ok: true, url: 'http://[::1]:17493' }],
    ['HTTP://LOCALHOST:17493', { ok: true, url: 'HTTP://LOCALHOST:17493' }],
    ['localhost:17493', { ok: false, reason: 'scheme' }],
    ['127.0.0.1:17493', { ok: false, reason: 'scheme' }],
    ['ftp://127.0.0.1', { ok: false, reason: 'scheme' }],
    ['javascript:alert(1)', { ok: false, reason: 'scheme' }],
    ['file:///etc/passwd', { ok: false, reason: 'scheme' }],
    ['http://', { ok: false, reason: 'invalid' }],
    ['', { ok: false, reason: 'invalid' }],
    ['not a url', { ok: false, reason: 'invalid' }],
  ])('%j', (text, expected) => {
    expect(checkServerUrl(text)).toEqual(expected);
  });
});
