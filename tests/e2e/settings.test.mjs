// The Logs tab and the move of the models folder inside the real app: both need the shell (its server-log
// events; its restart of the backend on another folder). Run inside a private network namespace
// (scripts/test.sh) so the backend's fixed port is free.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cannotRun, launchApp, waitUntil, pageUntil as until } from './lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, backendPortFree, serverBinary, sidecarPids } from './lib/backend.mjs';

const skip = cannotRun() ?? (existsSync(serverBinary) ? false : `no backend binary at ${serverBinary}`);

/** Clicks the first element matching `css` whose text is `text`, as the user would (in-page navigation). */
function clickText(app, css, text) {
  return app.execute(
    `const [css, text] = arguments;
     const el = [...document.querySelectorAll(css)].find((e) => e.textContent.trim() === text);
     if (!el) return false;
     el.click();
     return true;`,
    css,
    text,
  );
}


async function api(path, init) {
  const res = await fetch(ADDRESS + path, init);
  assert.ok(res.ok, `${path}: ${res.status}`);
  return res.json();
}

describe('settings and models in the real app', { skip }, () => {
  test('the Logs tab shows the backend output the shell forwarded', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    const app = await launchApp();
    try {
      await until(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
      // In-page navigation: a reload would empty the log store.
      await app.click(await app.findElement('aside nav a[data-nav-id="settings"]'));
      await until(app, 'return !!document.querySelector("a[href=\\"/settings/logs\\"]")', 'the Logs tab');
      await app.click(await app.findElement('a[href="/settings/logs"]'));
      const lines = await until(
        app,
        `const box = document.querySelector('[data-testid=log-box]');
         if (!box) return null;
         const rows = [...box.querySelectorAll('[data-stream]')].map((r) => ({ stream: r.dataset.stream, text: r.innerText }));
         return rows.some((r) => r.text.includes('Application startup complete')) ? rows : null;`,
        'the ready line in the Logs tab',
      );
      for (const row of lines) assert.match(row.text, /^\d\d:\d\d:\d\d\s/, JSON.stringify(row));
      const count = await app.execute('return document.querySelector("[data-testid=log-line-count]").textContent');
      assert.equal(count, `${lines.length} lines`);
    } finally {
      await app.quit();
    }
  });

  test('moving the models folder: the files move and the backend comes back on the new folder', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    const target = mkdtempSync(join(tmpdir(), 'qm-e2e-models-'));
    const app = await launchApp();
    try {
      await until(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
      const before = (await api('/models/cache-dir')).path;
      await api('/models/download', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ model_name: 'whisper-base' }),
      });
      await waitUntil(
        async () => (await api('/models/status')).models.find((m) => m.model_name === 'whisper-base')?.downloaded,
        { timeout: 60000, what: 'whisper-base on disk' },
      );
      assert.ok(existsSync(join(before, 'whisper-base')));
      const [firstSidecar] = sidecarPids(app.pid);

      await app.click(await app.findElement('aside nav a[data-nav-id="models"]'));
      await until(app, `return document.querySelector('[data-testid=models-folder]')?.textContent === ${JSON.stringify(before)}`, 'the storage bar');
      await app.execute('window.__quillmarAutomation.answerFolderPick(arguments[0]);', target);
      assert.ok(await clickText(app, '[data-testid=storage-bar] button', 'Change'));
      await until(app, 'return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Move Models")', 'the confirmation');
      assert.ok(await clickText(app, 'button', 'Move Models'));

      await until(app, 'return document.body.innerText.includes("Models moved successfully")', 'the success toast', 90000);
      await until(app, `return document.querySelector('[data-testid=models-folder]')?.textContent === ${JSON.stringify(target)}`, 'the new folder on the page');
      assert.equal(await app.execute('return !!document.querySelector("[data-testid=migration-overlay]")'), false);

      // The files moved, the shell restarted its backend, and the new one serves from the new folder.
      assert.deepEqual(readdirSync(target).filter((f) => f === 'whisper-base'), ['whisper-base']);
      assert.equal(existsSync(join(before, 'whisper-base')), false);
      // The old backend may still be on its way out; the app ends up holding only the new one.
      const [secondSidecar] = await waitUntil(
        () => {
          const pids = sidecarPids(app.pid);
          return pids.length === 1 && pids[0] !== firstSidecar ? pids : null;
        },
        { timeout: 20000, what: 'the restarted backend as the only sidecar' },
      );
      const environ = readFileSync(`/proc/${secondSidecar}/environ`, 'latin1').split('\0');
      assert.ok(environ.includes(`QUILLMAR_MODELS_DIR=${target}`), 'the new backend was started on the new folder');
      assert.equal((await api('/models/cache-dir')).path, target);
      const stored = await app.execute('return JSON.parse(localStorage.getItem("quillmar-server")).state.customModelsDir');
      assert.equal(stored, target);
    } finally {
      await app.quit();
      rmSync(target, { recursive: true, force: true });
    }
  });
});
