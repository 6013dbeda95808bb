// Toasts that screens raise at their own moments, in the smallest window and the default one: after Save Changes in
// the Voices inspector the page moves under the toast (the button goes, the voice and its samples are read again),
// and it must lie over none of the screen's enabled controls meanwhile, the samples' players (their whole seek
// tracks) included; on the Models page a download's toast may take room at the page's bottom, and the row being
// downloaded stays in sight while it shows. Run inside a private network namespace (scripts/test.sh) so the
// backend's fixed port is free. SCREEN_SHOTS=<folder> keeps a picture of each case with its toast up.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cannotRun, launchApp, mainWindowId, pageUntil, resizeWindow, sleep, waitUntil } from './lib/app.mjs';
import { BACKEND_ADDRESS, api, backendPortFree, serverBinary } from './lib/backend.mjs';
import { TOAST_CHECK, TOAST_GEOMETRY, toastProblems } from './lib/toast_geometry.mjs';
import { toneWav } from '../../web/e2e/tone-wav.mjs';

const skip = cannotRun() ?? (existsSync(serverBinary) ? false : `no backend binary at ${serverBinary}`);

const SIZES = [
  [800, 600],
  [1200, 800],
];
const OPEN_TOAST = `document.querySelector('[data-testid=toaster] li[data-state=open]')`;

const go = (app, path) =>
  app.execute(`history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));`, path);

function pictures(app) {
  const shots = process.env.SCREEN_SHOTS;
  if (shots) mkdirSync(shots, { recursive: true });
  return (name) => {
    if (!shots) return;
    try {
      execFileSync('import', ['-window', mainWindowId(app.pid), join(shots, `${name}.png`)], { stdio: 'ignore', timeout: 10000 });
    } catch {
      /* a picture is a help, not the test */
    }
  };
}

/** Gives the element a WebDriver handle, scrolled as asked: a real click lands at its centre. */
async function handle(app, script, what, ...args) {
  await pageUntil(app, `const el = (() => { ${script} })(); if (!el) return false; el.setAttribute('data-qm-handle', ''); return true;`, what, 30000, ...args);
  const id = await app.findElement('[data-qm-handle]');
  await app.execute(`document.querySelector('[data-qm-handle]').removeAttribute('data-qm-handle')`);
  return id;
}

async function noToast(app) {
  await app.execute('window.__quillmarAutomation.dismissToasts()');
  await pageUntil(app, `return !${OPEN_TOAST} && !document.documentElement.style.getPropertyValue('--toast-room')`, 'no toast');
}

describe('toasts raised by the screens', { skip }, () => {
  test('after Save Changes in the Voices inspector the toast lies over none of the screen’s enabled controls', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    const app = await launchApp();
    const shoot = pictures(app);
    try {
      await pageUntil(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
      await waitUntil(async () => (await fetch(`${BACKEND_ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
      const name = 'Inspected voice';
      const profile = await api('/profiles', { name, language: 'en', description: 'Read slowly.' });
      for (const [i, words] of ['The first sample of this voice.', 'The second one.'].entries()) {
        const form = new FormData();
        form.append('file', new Blob([toneWav(2)], { type: 'audio/wav' }), `sample-${i + 1}.wav`);
        form.append('reference_text', words);
        const res = await fetch(`${BACKEND_ADDRESS}/profiles/${profile.id}/samples`, { method: 'POST', body: form });
        assert.ok(res.ok, `adding a sample: ${res.status}`);
      }
      // A fresh page reads the voice made behind its back.
      await app.execute('window.__oldPage = true; location.reload();');
      await pageUntil(app, 'return !window.__oldPage && !!document.querySelector("aside nav a")', 'the page again', 60000);
      await go(app, '/voices');
      await pageUntil(
        app,
        `const row = [...document.querySelectorAll('[data-testid=voice-row]')].find((r) => r.textContent.includes(arguments[0]));
         row?.click();
         return !!row;`,
        'the voice row',
        30000,
        name,
      );
      await pageUntil(
        app,
        `const players = document.querySelectorAll('[data-testid=voice-inspector] [data-testid=sample-player]');
         return players.length === 2 && [...players].every((p) => !p.querySelector('button').disabled);`,
        'the inspector with its two samples ready',
      );
      const faults = [];
      for (const size of SIZES) {
        const at = size.join('x');
        await resizeWindow(app, size);
        await noToast(app);
        // As a user does: the description changed, then the page scrolled down to Save Changes, the first sample's
        // player showing under it at the window's bottom (where the toast docks).
        const description = await handle(app, `const el = document.querySelector('[data-testid=voice-inspector] textarea'); el?.scrollIntoView({ block: 'center' }); return el;`, 'the description');
        await app.type(description, ` Saved at ${at}.`);
        const save = await handle(
          app,
          `const b = [...document.querySelectorAll('[data-testid=voice-inspector] button')].find((b) => b.textContent.trim() === 'Save Changes' && !b.disabled);
           document.querySelector('[data-testid=voice-inspector] [data-testid=sample-player]').scrollIntoView({ block: 'end' });
           return b;`,
          'Save Changes',
        );
        await app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
        await app.execute(TOAST_CHECK, true);
        await app.click(save);
        await pageUntil(app, `return ${OPEN_TOAST}?.textContent.includes('Voice updated')`, `the toast of the save at ${at}`);
        for (const p of await toastProblems(app)) faults.push(`${at}: ${p}`);
        shoot(`voices-inspector-saved-${at}`);
        // The page goes on changing under the toast for a while (the lists read again): looked at until it closes.
        for (let look = 1; look <= 12 && (await app.execute(`return !!${OPEN_TOAST}`)); look++) {
          await sleep(250);
          if (!(await app.execute(`return !!${OPEN_TOAST}`))) break;
          for (const p of await app.execute(TOAST_CHECK, false)) faults.push(`${at}, ${look * 250} ms later: ${p}`);
        }
        assert.match((await api(`/profiles/${profile.id}`)).description, new RegExp(`Saved at ${at}\\.$`));
      }
      assert.deepEqual(faults, []);
    } finally {
      await app.quit();
    }
  });

  test('the row being downloaded on the Models page stays in sight while the download’s toast shows', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    // The backend copies the voice model from a folder of this test's own, a file every 0.7 s: time to look at it.
    const source = mkdtempSync(join(tmpdir(), 'qm-e2e-voice-data-'));
    for (let i = 1; i <= 8; i++) writeFileSync(join(source, `voice-${i}.bin`), randomBytes(1 << 20));
    const MODEL = 'kokoro';
    const app = await launchApp({ env: { QUILLMAR_ESPEAK_DATA_DIR: source, QUILLMAR_MODEL_COPY_DELAY_MS: '700' } });
    const shoot = pictures(app);
    const ROW = `document.querySelector('[data-testid="model-row-${MODEL}"]')`;
    // How much of the row shows, in the page's scrolling area and the window, and whether the toast lies over it.
    const ROW_VIEW = `
      const vw = innerWidth, vh = innerHeight;
      ${TOAST_GEOMETRY}
      const row = ${ROW};
      const part = row && visible(row);
      const toast = ${OPEN_TOAST}?.getBoundingClientRect();
      return { whole: !!part && part.bottom - part.top >= row.getBoundingClientRect().height - 1, underToast: !!part && !!toast && over(part, toast), at: part && at(part) };`;
    try {
      await pageUntil(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
      const faults = [];
      for (const size of SIZES) {
        const at = size.join('x');
        await resizeWindow(app, size);
        await noToast(app);
        await go(app, '/models');
        // The row at the bottom of what the page shows, where the user clicks it.
        const row = await handle(app, `const r = ${ROW}; r?.scrollIntoView({ block: 'end' }); return r;`, 'the model row');
        await app.click(row);
        const download = await handle(
          app,
          `return [...document.querySelectorAll('[role=dialog] [data-testid=model-actions] button')].find((b) => b.textContent.trim() === 'Download')`,
          'Download in the dialog',
        );
        await app.click(download);
        await pageUntil(app, `return ${ROW}?.getAttribute('aria-busy') === 'true' || !!${ROW}?.querySelector('[role=progressbar]')`, `the row downloading at ${at}`);
        const close = await handle(app, `return [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Close')`, 'Close');
        await app.click(close);
        await pageUntil(app, 'return !document.querySelector("[role=dialog]")', 'the dialog closed');
        // While the copy runs the toast shows its progress; the row is looked at through it.
        await pageUntil(app, `return /MB \\/ /.test(${OPEN_TOAST}?.textContent ?? '')`, `the progress in the toast at ${at}`);
        for (const p of await toastProblems(app)) faults.push(`${at}: ${p}`);
        shoot(`models-downloading-${at}`);
        for (let look = 0; look < 4; look++) {
          const view = await app.execute(ROW_VIEW);
          if (!view.whole || view.underToast) faults.push(`${at}: the row being downloaded ${view.whole ? 'lies under the toast' : 'is not whole in sight'} (${view.at})`);
          await sleep(300);
        }
        await pageUntil(app, `return ${OPEN_TOAST}?.textContent.includes('Download complete')`, `the download's end at ${at}`, 60000);
        await noToast(app);
        await waitUntil(async () => !(await api('/tasks/active')).downloads.some((d) => d.status === 'downloading'), { what: 'the download over' });
        await api(`/models/${MODEL}`, undefined, 'DELETE');
        await pageUntil(app, `return !!${ROW} && !${ROW}.querySelector('[role=progressbar]')`, 'the row back to its start');
      }
      assert.deepEqual(faults, []);
    } finally {
      await app.quit();
      rmSync(source, { recursive: true, force: true });
    }
  });
});
