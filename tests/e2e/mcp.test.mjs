// The backend's MCP server as real agents meet it: the official MCP TypeScript SDK client connects over Streamable
// HTTP to /mcp and over stdio through the quillmar-mcp shim, lists the four tools and calls each one. Needs no
// display: one backend of the file's own on a free port serves every test.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { binDir, freePort, sourceDir } from './lib/app.mjs';
import { serverBinary, startBackend } from './lib/backend.mjs';

const shimBinary = join(binDir, 'quillmar-mcp');
const sdkDir = join(sourceDir, 'web', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const SENTENCE = 'we are going to the park';
const TOOLS = ['quillmar.speak', 'quillmar.transcribe', 'quillmar.list_captures', 'quillmar.list_profiles'];

function whyNot() {
  if (!existsSync(serverBinary)) return `no backend binary at ${serverBinary}`;
  if (!existsSync(shimBinary)) return `no quillmar-mcp at ${shimBinary}`;
  if (!existsSync(sdkDir)) return 'the MCP SDK is not installed (npm ci in web/)';
  try {
    execFileSync('espeak-ng', ['--version'], { stdio: 'ignore' });
  } catch {
    return 'espeak-ng is not installed';
  }
  return false;
}
const skip = whyNot();

const sdk = async (path) => import(pathToFileURL(join(sdkDir, path)).href);

/** The text of the first content block and the structured content of a tool result. */
function parts(result) {
  assert.equal(result.content[0].type, 'text');
  return { text: result.content[0].text, structured: result.structuredContent };
}

/** How many of the sentence's words a transcript holds (the small recogniser misses one now and then). */
const heardWords = (transcript) => SENTENCE.split(' ').filter((w) => transcript.split(/\s+/).includes(w)).length;

/** Reads /events/speak until a speak-end arrives (or 30 s pass); resolves to the [name, data] of its events. */
async function watchSpeakEvents(base) {
  const abort = new AbortController();
  const res = await fetch(`${base}/events/speak`, { signal: abort.signal });
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  // The stream says it is open before any speech, so the watch is known to be in place.
  while (!text.includes(': connected')) text += decoder.decode((await reader.read()).value, { stream: true });
  const done = (async () => {
    const timer = setTimeout(() => abort.abort(), 30000);
    try {
      while (!text.includes('event: speak-end')) {
        const { value, done: ended } = await reader.read();
        if (ended) break;
        text += decoder.decode(value, { stream: true });
      }
    } catch {
      /* aborted: what arrived is checked by the caller */
    } finally {
      clearTimeout(timer);
      abort.abort();
    }
    return text
      .split('\n\n')
      .map((block) => [/^event: (.*)$/m.exec(block)?.[1], /^data: (.*)$/m.exec(block)?.[1]])
      .filter(([name, data]) => name && data)
      .map(([name, data]) => [name, JSON.parse(data)]);
  })();
  return { done };
}

describe('MCP server through the official SDK client', { skip }, () => {
  let backend;
  let base;
  let scratch;
  let wav;
  let amber;
  let miles;

  const rest = async (path, init) => {
    const res = await fetch(`${base}${path}`, init);
    assert.ok(res.ok, `${path}: ${res.status} ${await res.clone().text()}`);
    return res.json();
  };
  const sendJson = (method, path, body) =>
    rest(path, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

  before(async () => {
    backend = await startBackend(await freePort());
    base = `http://127.0.0.1:${backend.port}`;
    scratch = mkdtempSync(join(tmpdir(), 'qm-mcp-'));
    wav = join(scratch, 'sentence.wav');
    execFileSync('espeak-ng', ['-v', 'en-us', '-w', wav, SENTENCE]);
    const preset = (name, voice) => ({ name, language: 'en', voice_type: 'preset', preset_engine: 'kokoro', preset_voice_id: voice });
    amber = await sendJson('POST', '/profiles', preset('Amber', 'amber'));
    miles = await sendJson('POST', '/profiles', preset('Miles', 'miles'));
    await sendJson('PUT', '/mcp/bindings', { client_id: 'agent-stdio', label: 'Stdio agent', profile_id: miles.id });
    // One capture, so that the capture list has something to match.
    const form = new FormData();
    form.append('file', new Blob([readFileSync(wav)], { type: 'audio/wav' }), 'take.wav');
    form.append('source', 'dictation');
    await rest('/captures', { method: 'POST', body: form });
  });

  after(async () => {
    await backend?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('Streamable HTTP: the four tools, each called, with tool errors for bad arguments', async () => {
    const { Client } = await sdk('client/index.js');
    const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
    const { LATEST_PROTOCOL_VERSION } = await sdk('types.js');
    const client = new Client({ name: 'quillmar-test', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
      requestInit: { headers: { 'X-Quillmar-Client-Id': 'agent-http' } },
    });
    await client.connect(transport);
    try {
      assert.equal(client.getServerVersion().name, 'quillmar');
      assert.ok(transport.sessionId, 'the server handed out a session');
      assert.equal(transport.protocolVersion, LATEST_PROTOCOL_VERSION);
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), TOOLS);
      for (const tool of tools) assert.equal(tool.inputSchema.type, 'object', tool.name);

      // The lists are the REST API's answers.
      let result = await client.callTool({ name: 'quillmar.list_profiles', arguments: {} });
      assert.deepEqual(JSON.parse(parts(result).text), await rest('/profiles'));
      assert.deepEqual(parts(result).structured.items.map((p) => p.name), ['Amber', 'Miles']);
      result = await client.callTool({ name: 'quillmar.list_captures', arguments: { limit: 10 } });
      const captures = await rest('/captures?limit=10');
      assert.equal(captures.total, 1);
      assert.deepEqual(parts(result).structured, captures);
      assert.deepEqual(JSON.parse(parts(result).text), captures);

      // Transcription from a path and from Base64 bytes gives the spoken words.
      for (const args of [{ path: wav }, { audio_base64: readFileSync(wav).toString('base64') }]) {
        result = await client.callTool({ name: 'quillmar.transcribe', arguments: args });
        assert.equal(result.isError, false, parts(result).text);
        assert.ok(heardWords(parts(result).text) >= 4, `transcript: ${parts(result).text}`);
      }

      // Speech: a generation in the default voice (no binding, no default set: the first profile), announced on
      // the speak stream and playable as audio.
      const events = await watchSpeakEvents(base);
      result = await client.callTool({ name: 'quillmar.speak', arguments: { text: 'The tests have finished.' } });
      assert.equal(result.isError, false, parts(result).text);
      const spoken = parts(result).structured;
      assert.equal(spoken.status, 'completed');
      assert.equal(spoken.profile_id, amber.id);
      const seen = await events.done;
      assert.deepEqual(seen.map(([name]) => name), ['speak-start', 'speak-end']);
      assert.equal(seen[0][1].generation_id, spoken.generation_id);
      assert.equal(seen[1][1].status, 'completed');
      const generation = await rest(`/history/${spoken.generation_id}`);
      assert.equal(generation.source, 'mcp');
      const audio = await fetch(`${base}/audio/${spoken.generation_id}`);
      assert.equal(audio.status, 200);
      assert.equal(Buffer.from(await audio.arrayBuffer()).subarray(0, 4).toString(), 'RIFF');

      // Bad arguments are the tool's errors, not failures of the call; an unknown tool is a protocol error.
      for (const [name, args, says] of [
        ['quillmar.speak', { text: '' }, "'text' must not be empty"],
        ['quillmar.speak', { text: 'hi', profile: 'Nobody' }, "Profile 'Nobody' not found"],
        ['quillmar.transcribe', {}, "either 'path' or 'audio_base64'"],
        ['quillmar.transcribe', { path: join(scratch, 'missing.wav') }, 'No file at'],
        ['quillmar.list_captures', { limit: 0 }, "'limit' must be at least 1"],
        ['quillmar.list_profiles', { extra: 1 }, "unknown argument 'extra'"],
      ]) {
        result = await client.callTool({ name, arguments: args });
        assert.equal(result.isError, true, `${name} ${JSON.stringify(args)}`);
        assert.match(parts(result).text, new RegExp(says.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      }
      await assert.rejects(client.callTool({ name: 'quillmar.fly', arguments: {} }), /Unknown tool: quillmar\.fly/);

      const bindings = (await rest('/mcp/bindings')).items;
      assert.ok(bindings.find((b) => b.client_id === 'agent-http')?.last_seen_at, 'the HTTP client was seen');
      await transport.terminateSession();
      assert.equal(transport.sessionId, undefined);
    } finally {
      await client.close();
    }
  });

  test('stdio through quillmar-mcp: the binding of QUILLMAR_CLIENT_ID picks the voice', async () => {
    const { Client } = await sdk('client/index.js');
    const { StdioClientTransport } = await sdk('client/stdio.js');
    const client = new Client({ name: 'quillmar-stdio-test', version: '1.0.0' });
    const transport = new StdioClientTransport({
      command: shimBinary,
      args: ['--url', base],
      env: { ...process.env, QUILLMAR_CLIENT_ID: 'agent-stdio' },
      stderr: 'pipe',
    });
    await client.connect(transport);
    try {
      assert.equal(client.getServerVersion().name, 'quillmar');
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), TOOLS);
      let result = await client.callTool({ name: 'quillmar.list_profiles', arguments: {} });
      assert.deepEqual(JSON.parse(parts(result).text), await rest('/profiles'));
      result = await client.callTool({ name: 'quillmar.list_captures', arguments: {} });
      assert.deepEqual(parts(result).structured, await rest('/captures'));
      result = await client.callTool({ name: 'quillmar.transcribe', arguments: { path: wav } });
      assert.equal(result.isError, false, parts(result).text);
      assert.ok(heardWords(parts(result).text) >= 4, `transcript: ${parts(result).text}`);

      result = await client.callTool({ name: 'quillmar.speak', arguments: { text: 'Stdio says hello.' } });
      assert.equal(result.isError, false, parts(result).text);
      assert.equal(parts(result).structured.profile_id, miles.id, 'the bound voice speaks');
      result = await client.callTool({ name: 'quillmar.speak', arguments: { text: 'x', profile: 'nobody' } });
      assert.equal(result.isError, true);

      const binding = (await rest('/mcp/bindings')).items.find((b) => b.client_id === 'agent-stdio');
      assert.equal(binding.label, 'Stdio agent');
      assert.ok(binding.last_seen_at);
    } finally {
      await client.close();
    }
  });

  test('stdio with no backend running: a JSON-RPC error for the agent and the reason on stderr', async () => {
    const { Client } = await sdk('client/index.js');
    const { StdioClientTransport } = await sdk('client/stdio.js');
    const idle = await freePort();
    const client = new Client({ name: 'quillmar-stdio-test', version: '1.0.0' });
    const transport = new StdioClientTransport({
      command: shimBinary,
      args: ['--url', `http://127.0.0.1:${idle}`],
      stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr.on('data', (chunk) => (stderr += chunk));
    try {
      await assert.rejects(client.connect(transport), (err) => {
        assert.equal(err.code, -32000);
        assert.match(err.message, new RegExp(`not running at http://127\\.0\\.0\\.1:${idle}`));
        return true;
      });
      assert.match(stderr, /quillmar-mcp: the Quillmar backend is not running at/);
    } finally {
      await client.close();
    }
  });
});
