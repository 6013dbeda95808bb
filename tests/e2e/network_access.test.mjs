// "Allow network access" in the real app with the real quillmar-server: the server listens as the switch says after
// every way the app starts it. A restart from the Models page (a move of the models folder, its reset) keeps the
// mode the app started it with; an app start that finds its own server kept running from an earlier run in the
// other mode starts it again in the stored one. Where the server listens is read from the system (/proc/net/tcp).
// Run inside a private network namespace (scripts/test.sh) so the backend's fixed port is free.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cannotRun, launchApp, pageUntil, waitUntil } from './lib/app.mjs';
import {
  BACKEND_PORT as PORT,
  api,
  backendPortFree,
  endByPid,
  health,
  listening,
  listeningAddresses,
  serverBinary,
  sidecarPids,
} from './lib/backend.mjs';

const skip = cannotRun() ?? (existsSync(serverBinary) ? false : `no backend binary at ${serverBinary}`);

const ALL = ['0.0.0.0'];
const LOOPBACK = ['127.0.0.1'];
const said = (remote) => (remote ? 'every interface' : 'the loopback address only');

/** Waits until one healthy server listens on the port, and answers where (sorted). */
async function listensOn(what) {
  await waitUntil(async () => (await health())?.status === 'healthy', { timeout: 120000, what: `the backend ${what}` });
  return listeningAddresses(PORT).sort();
}

const go = (app, path) => app.execute(`history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));`, path);

/** Sets a switch of Settings > General as the user does, by a click. */
async function setSwitch(app, id, on) {
  await go(app, '/settings');
  const state = await pageUntil(app, `return document.getElementById(arguments[0])?.getAttribute('aria-checked')`, `the switch ${id}`, 30000, id);
  if ((state === 'true') !== on) await app.click(await app.findElement(`#${id}`));
  await pageUntil(app, `return document.getElementById(arguments[0]).getAttribute('aria-checked') === arguments[1]`, `${id} ${on}`, 10000, id, String(on));
}

function clickText(app, css, text) {
  return app.execute(
    `const [css, text] = arguments;
     const el = [...document.querySelectorAll(css)].find((e) => e.textContent.trim() === text && !e.disabled);
     el?.click();
     return !!el;`,
    css,
    text,
  );
}

async function frame(app) {
  await pageUntil(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
}

describe('the network-access setting is in effect', { skip }, () => {
  test('a restart from the Models page keeps the mode the app started the server with', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    const target = mkdtempSync(join(tmpdir(), 'qm-e2e-models-'));
    let app = await launchApp({ keepDirs: true });
    const dirs = app.dirs;
    try {
      await frame(app);
      await setSwitch(app, 'settings-network-access', true);
      await app.quit();
      await waitUntil(async () => !(await listening()), { timeout: 20000, what: 'the first server gone' });

      // Started again as the toast asks: the server listens on every interface.
      app = await launchApp({ dirs });
      await frame(app);
      assert.deepEqual(await listensOn('at the start'), ALL);
      // A model on disk, so that the move has something to move (and restarts the server).
      await api('/models/download', { model_name: 'whisper-base' });
      await waitUntil(async () => (await api('/models/status')).models.find((m) => m.model_name === 'whisper-base')?.downloaded, {
        timeout: 60000,
        what: 'whisper-base on disk',
      });
      for (const road of ['Move Models', 'Reset']) {
        const [before] = sidecarPids(app.pid);
        await go(app, '/models');
        await pageUntil(app, 'return !!document.querySelector("[data-testid=storage-bar]")', 'the storage bar');
        if (road === 'Move Models') {
          await app.execute('window.__quillmarAutomation.answerFolderPick(arguments[0]);', target);
          assert.ok(await clickText(app, '[data-testid=storage-bar] button', 'Change'));
          await pageUntil(app, 'return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Move Models")', 'the confirmation');
        }
        assert.ok(await clickText(app, road === 'Reset' ? '[data-testid=storage-bar] button' : 'button', road), road);
        await waitUntil(
          () => {
            const pids = sidecarPids(app.pid);
            return pids.length === 1 && pids[0] !== before;
          },
          { timeout: 60000, what: `the server restarted by ${road}` },
        );
        assert.deepEqual(await listensOn(`after ${road}`), ALL, `after ${road} the server listens on ${said(true)}`);
      }
      await go(app, '/settings');
      await pageUntil(app, 'return document.getElementById("settings-network-access")?.getAttribute("aria-checked") === "true"', 'the switch still on');
    } finally {
      app.keepDirs = false;
      await app.quit();
      rmSync(target, { recursive: true, force: true });
      for (const d of Object.values(dirs)) rmSync(d, { recursive: true, force: true });
    }
  });

  test('a start that finds its own kept server in the other mode starts it again as the switch says', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    let app = await launchApp({ keepDirs: true });
    const dirs = app.dirs;
    let kept = null;
    try {
      await frame(app);
      assert.deepEqual(await listensOn('at the first start'), LOOPBACK);
      await setSwitch(app, 'settings-keep-running', true);
      for (const remote of [true, false]) {
        // The switch is changed, the app closed (its server kept) and started again, as the toast tells the user.
        await setSwitch(app, 'settings-network-access', remote);
        [kept] = sidecarPids(app.pid);
        assert.ok(kept, 'the app runs its server');
        await app.quit();
        assert.deepEqual(await listensOn('kept after the close'), remote ? LOOPBACK : ALL);

        app = await launchApp({ keepDirs: true, dirs });
        // The frame shows once the start has answered: the server it answered with listens as the switch says.
        await frame(app);
        assert.deepEqual(await listensOn('after the start'), remote ? ALL : LOOPBACK, `the server listens on ${said(remote)}`);
        const [fresh] = sidecarPids(app.pid);
        assert.ok(fresh && fresh !== kept, 'the app started its server again');
        await waitUntil(() => !existsSync(`/proc/${kept}/exe`), { timeout: 20000, what: 'the kept server gone' });
      }
    } finally {
      const [last] = app.pid ? sidecarPids(app.pid) : [];
      app.keepDirs = false;
      await app.quit();
      // Kept by the setting: ended here.
      for (const pid of [last, kept]) await endByPid(pid);
      for (const d of Object.values(dirs)) rmSync(d, { recursive: true, force: true });
    }
  });
});
