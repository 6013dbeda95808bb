export const EXAMPLE_CLIENT_ID = 'claude-code';

/** Where the stdio shim is installed, guessed from what the browser says about the machine. */
export function shimPath(nav: { platform?: string; userAgent?: string } | undefined): string {
  const text = nav ? `${nav.platform ?? ''} ${nav.userAgent ?? ''}`.toLowerCase() : '';
  if (text.includes('win')) return 'C:\\Program Files\\Quillmar\\quillmar-mcp.exe';
  if (text.includes('linux')) return '/opt/quillmar/quillmar-mcp';
  return '/Applications/Quillmar.app/Contents/MacOS/quillmar-mcp';
}

export function mcpSnippets(serverUrl: string, shim: string) {
  const url = `${serverUrl}/mcp`;
  return {
    http: JSON.stringify(
      { mcpServers: { quillmar: { url, headers: { 'X-Quillmar-Client-Id': EXAMPLE_CLIENT_ID } } } },
      null,
      2,
    ),
    claudeCode: `claude mcp add quillmar --transport http --url ${url} --header "X-Quillmar-Client-Id: ${EXAMPLE_CLIENT_ID}"`,
    stdio: JSON.stringify(
      { mcpServers: { quillmar: { command: shim, env: { QUILLMAR_CLIENT_ID: EXAMPLE_CLIENT_ID } } } },
      null,
      2,
    ),
  };
}
