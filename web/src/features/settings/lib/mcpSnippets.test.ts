// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { mcpSnippets, shimPath } from './mcpSnippets';

describe('MCP snippets', () => {
  it.each([
    [{ platform: 'Win32', userAgent: 'Mozilla/5.0 (Windows NT 10.0)' }, 'C:\\Program Files\\Quillmar\\quillmar-mcp.exe'],
    [{ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, '/opt/quillmar/quillmar-mcp'],
    [{ platform: 'MacIntel', userAgent: 'Mozilla/5.0 (Macintosh)' }, '/Applications/Quillmar.app/Contents/MacOS/quillmar-mcp'],
    [undefined, '/Applications/Quillmar.app/Contents/MacOS/quillmar-mcp'],
  ])('shim path for %j', (nav, path) => expect(shimPath(nav)).toBe(path));

  it('all three follow the server address; backslashes are doubled only inside the JSON', () => {
    const s = mcpSnippets('http://10.0.0.5:9000', 'C:\\Program Files\\Quillmar\\quillmar-mcp.exe');
    expect(JSON.parse(s.http)).toEqual({
      mcpServers: { quillmar: { url: 'http://10.0.0.5:9000/mcp', headers: { 'X-Quillmar-Client-Id': 'claude-code' } } },
    });
    expect(s.http).toContain('\n  "mcpServers": {');
    expect(s.claudeCode).toBe(
      'claude mcp add quillmar --transport http --url http://10.0.0.5:9000/mcp --header "X-Quillmar-Client-Id: claude-code"',
    );
    expect(s.stdio).toContain('"command": "C:\\\\Program Files\\\\Quillmar\\\\quillmar-mcp.exe"');
    expect(JSON.parse(s.stdio).mcpServers.quillmar.env).toEqual({ QUILLMAR_CLIENT_ID: 'claude-code' });
  });
});
