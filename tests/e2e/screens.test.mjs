// The app's start as the user meets it, and what its screens claim about the app itself: the page's console stays
// free of errors from the first line to the first screen (the page waits for the backend before it asks it
// anything), and the MCP tab's stdio snippet names a shim that exists beside the app and runs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { accessSync, constants, existsSync, realpathSync, statSync } from 'node:fs';
import { dirname } from 'node:path';

import { appBinary, cannotRun, launchApp, waitUntil } from './lib/app.mjs';
import { backendPortFree, serverBinary } from './lib/backend.mjs';

const skip = cannotRun() ?? (existsSync(serverBinary) ? false : `no backend binary at ${serverBinary}`);

// WebKit writes each console message of a page as one line: "CONSOLE <source> <level> <text>".
const CONSOLE_LINE = /^CONSOLE \S+ (\S+) (.*)$/;

function consoleLines(app) {
  return `${app.stdout()}\n${app.stderr()}`
    .split('\n')
    .map((line) => CONSOLE_LINE.exec(line.trim()))
    .filter(Boolean)
    .map(([, level, text]) => ({ level, text }));
}

const firstScreenShown = (app) =>
  app.execute('return !!document.querySelector("[data-testid=page-area]") && !document.querySelector("[data-testid=boot-screen]")');

describe('the start and the screens about the app', { skip }, () => {
  test('the start logs no console error on the way to the first screen', async (t) => {
    await backendPortFree(t, { wait: 15000 });
    const app = await launchApp({ env: { QUILLMAR_WEB_CONSOLE: '1' } });
    try {
      await waitUntil(() => firstScreenShown(app), { timeout: 120000, what: 'the first screen' });
      // The first screen's own queries go out as it shows; give them time to answer or fail.
      await waitUntil(() => app.execute('return document.readyState === "complete"'), { timeout: 10000 });
      await new Promise((r) => setTimeout(r, 3000));
      const lines = consoleLines(app);
      assert.ok(lines.length > 0 || app.stdout().length > 0, 'the console reached the app output');
      const errors = lines.filter((l) => l.level === 'ERROR' || /Fetch API cannot load/.test(l.text));
      assert.deepEqual(errors, []);
      // A release build writes no debug lines either.
      const debug = lines.filter((l) => /^\[(API|StoryPlayback|StoryStore)\]/.test(l.text));
      assert.deepEqual(debug, []);
    } finally {
      await app.quit();
    }
  });

  test("the MCP tab's stdio snippet names the shim beside the app, and it runs", async (t) => {
    await backendPortFree(t, { wait: 15000 });
    const app = await launchApp();
    try {
      await waitUntil(() => firstScreenShown(app), { timeout: 120000, what: 'the first screen' });
      await app.execute('history.pushState(null, "", "/settings/mcp"); dispatchEvent(new PopStateEvent("popstate"));');
      const snippet = await waitUntil(
        () =>
          app.execute(`
            const pre = document.querySelector('[data-testid=snippet-stdio] pre');
            if (!pre) return null;
            try {
              const snippet = JSON.parse(pre.textContent);
              return snippet.mcpServers.quillmar.command ? snippet : null;  // empty until the shell has answered
            } catch { return null; }`),
        { timeout: 20000, what: 'the stdio snippet' },
      );
      const command = snippet.mcpServers.quillmar.command;
      assert.equal(await app.execute('return !!document.querySelector("[data-testid=shim-problem]")'), false);
      assert.equal(dirname(realpathSync(command)), dirname(realpathSync(appBinary)));
      assert.ok(statSync(command).isFile(), `${command} is a file`);
      accessSync(command, constants.X_OK);
      assert.deepEqual(snippet.mcpServers.quillmar.env, { QUILLMAR_CLIENT_ID: 'claude-code' });
    } finally {
      await app.quit();
    }
  });
});
