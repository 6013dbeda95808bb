// A model download that fails in the real app, is tried again and fails once more, then is tried again and works:
// the Models page's row, detail dialog, problems panel and toast follow each attempt. Then a retry during which the
// user leaves the Models page: its toast goes on elsewhere to its end. The backend copies the voice
// model from a folder of this test's own (QUILLMAR_ESPEAK_DATA_DIR), slowly (QUILLMAR_MODEL_COPY_DELAY_MS), and a
// file taken away from it while the copy runs makes that attempt fail the way a full disk does: half-way, after
// progress was shown. Run inside a private network namespace (scripts/test.sh) so the backend's fixed port is free.
// SCREEN_SHOTS=<folder> keeps pictures of the window after the retry that failed again, after the one that worked,
// and of the toast on another page during and at the end of the retry that was left.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cannotRun, launchApp, mainWindowId, waitUntil, pageUntil as until } from './lib/app.mjs';
import { api, backendPortFree, serverBinary } from './lib/backend.mjs';

const skip = cannotRun() ?? (existsSync(serverBinary) ? false : `no backend binary at ${serverBinary}`);

const MODEL = 'kokoro';
// One copied chunk (1 MiB) per file, each followed by the copy delay: an attempt takes FILES × DELAY_MS, time enough
// to take a file away before the copy reaches it and to look at the page while it runs.
const FILES = 8;
const DELAY_MS = 700;
const fileName = (i) => `voice-${i}.bin`;

// The texts the page shows in each language (the toast's own lines are English in every language).
const TEXT = {
  en: { error: 'Error', download: 'Download', retry: 'Retry Download', onDisk: 'on disk', deleteModel: 'Delete Model' },
  ja: { error: 'エラー', download: 'ダウンロード', retry: 'ダウンロードを再試行', onDisk: 'ディスク上', deleteModel: 'モデルを削除' },
};

const go = (app, path) =>
  app.execute(`history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));`, path);

/** What the page shows of the model; `text` are the texts of the page's language. */
const VIEW = `
  const [model, text] = arguments;
  const row = document.querySelector('[data-testid="model-row-' + model + '"]');
  const dialog = document.querySelector('[role=dialog]');
  const actions = dialog?.querySelector('[data-testid=model-actions]');
  const toast = document.querySelector('[data-testid=toaster] li[data-state=open]');
  const badges = (el) => [...(el?.querySelectorAll('.bg-destructive') ?? [])].map((b) => b.textContent);
  return {
    rowFailed: badges(row).includes(text.error),
    rowProgress: !!row?.querySelector('[role=progressbar]'),
    rowText: row?.textContent ?? '',
    dialogFailed: badges(dialog).includes(text.error),
    dialogText: dialog?.textContent ?? '',
    retry: [...(actions?.querySelectorAll('button') ?? [])].some((b) => b.textContent.trim() === text.retry),
    dialogProgress: !!actions?.querySelector('[role=progressbar]'),
    problems: document.querySelector('[data-testid=problems-panel]')?.textContent ?? null,
    toast: toast?.textContent ?? null,
  };`;

/** The toast on screen: which one it is, its title and its text. */
const TOAST = `
  const toast = document.querySelector('[data-testid=toaster] li[data-state=open]');
  return toast && {
    id: toast.getAttribute('data-toast-id'),
    title: toast.querySelector('.grid > :first-child')?.textContent ?? '',
    text: toast.textContent,
  };`;

describe('the Models page in the real app', { skip }, () => {
  test('a failed download tried again: the old failure goes, the new attempt shows, and it ends downloaded', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    const source = mkdtempSync(join(tmpdir(), 'qm-e2e-voice-data-'));
    const aside = `${source}-aside`;
    mkdirSync(aside);
    for (let i = 1; i <= FILES; i++) writeFileSync(join(source, fileName(i)), randomBytes(1 << 20));
    // Taken away while a copy runs (the copy fails on it), and put back for the next attempt.
    const takeAway = (i) => renameSync(join(source, fileName(i)), join(aside, fileName(i)));
    const putBack = (i) => renameSync(join(aside, fileName(i)), join(source, fileName(i)));
    const shots = process.env.SCREEN_SHOTS;
    if (shots) mkdirSync(shots, { recursive: true });
    const shoot = (app, name) =>
      shots && execFileSync('import', ['-window', mainWindowId(app.pid), join(shots, `models-${name}.png`)], { stdio: 'ignore', timeout: 10000 });

    const app = await launchApp({ env: { QUILLMAR_ESPEAK_DATA_DIR: source, QUILLMAR_MODEL_COPY_DELAY_MS: String(DELAY_MS) } });
    try {
      await until(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
      const view = (lang) => app.execute(VIEW, MODEL, TEXT[lang]);
      const viewUntil = (lang, check, what, timeout = 30000) =>
        waitUntil(async () => {
          const v = await view(lang).catch(() => null);
          return v && check(v) ? v : null;
        }, { timeout, interval: 100, what });
      const task = async () => (await api('/tasks/active')).downloads.find((d) => d.model_name === MODEL);
      // The server's copy of this attempt is under way (it has copied a file) and still running.
      const copying = () =>
        waitUntil(async () => {
          const d = await task();
          return d?.status === 'downloading' && d.current > 0;
        }, { timeout: 30000, interval: 20, what: 'the copy under way' });
      const clickAction = (label) =>
        app.execute(
          `const b = [...document.querySelectorAll('[role=dialog] [data-testid=model-actions] button')].find((e) => e.textContent.trim() === arguments[0]);
           if (b) b.click();
           return !!b;`,
          label,
        );
      const openDialog = async () => {
        await app.execute(`document.querySelector('[data-testid="model-row-' + arguments[0] + '"]').click()`, MODEL);
        await until(app, 'return !!document.querySelector("[role=dialog] [data-testid=model-actions]")', 'the detail dialog');
      };
      const closeDialog = async () => {
        await app.execute(`[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Close').click()`);
        await until(app, 'return !document.querySelector("[role=dialog]")', 'the dialog closed');
      };
      // The dialog, then without it the row and (when it shows) the problems panel, each scrolled into the middle.
      const pictures = async (name) => {
        if (!shots) return;
        shoot(app, `${name}-dialog`);
        await closeDialog();
        for (const [part, css] of [['row', `[data-testid="model-row-${MODEL}"]`], ['problems', '[data-testid=problems-panel]']]) {
          if (!(await app.execute('const el = document.querySelector(arguments[0]); el?.scrollIntoView({ block: "center" }); return !!el;', css))) continue;
          await app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
          shoot(app, `${name}-${part}`);
        }
        await openDialog();
      };

      for (const lang of ['en', 'ja']) {
        // A new page in the language: the mark on the old one tells it apart.
        await app.execute('window.__oldPage = true; localStorage.setItem("quillmar:lang", arguments[0]); location.reload();', lang);
        await until(
          app,
          'return !window.__oldPage && document.documentElement.lang === arguments[0] && !!document.querySelector("aside nav a")',
          `the app in ${lang}`,
          120000,
          lang,
        );
        await go(app, '/models');
        await until(app, `return !!document.querySelector('[data-testid="model-row-' + arguments[0] + '"]')`, 'the model row', 30000, MODEL);
        await openDialog();

        // First attempt: it gets somewhere, then a file it needs is gone.
        assert.ok(await clickAction(TEXT[lang].download), 'the Download button');
        await copying();
        takeAway(FILES);
        const missing = (i) => join(source, fileName(i));
        let v = await viewUntil(lang, (v) => v.rowFailed && v.problems?.includes(missing(FILES)), 'the first failure');
        assert.ok(v.dialogFailed && v.retry && v.dialogText.includes(missing(FILES)), JSON.stringify(v));
        putBack(FILES);

        // Tried again: while it runs, nothing of the failure is left and the row and the dialog show the download.
        assert.ok(await clickAction(TEXT[lang].retry));
        await copying();
        takeAway(FILES - 1);
        v = await viewUntil(lang, (v) => v.rowProgress, 'the row following the second attempt');
        assert.deepEqual(
          { rowFailed: v.rowFailed, dialogFailed: v.dialogFailed, retry: v.retry, dialogProgress: v.dialogProgress, problems: v.problems },
          { rowFailed: false, dialogFailed: false, retry: false, dialogProgress: true, problems: null },
          JSON.stringify(v),
        );
        assert.ok(!v.dialogText.includes(missing(FILES)), v.dialogText);
        assert.doesNotMatch(v.toast ?? '', /Download failed/);

        // It fails again, on another file: that failure is shown, once, and the first one is not.
        v = await viewUntil(lang, (v) => v.rowFailed && v.problems?.includes(missing(FILES - 1)), 'the second failure');
        assert.ok(!v.problems.includes(missing(FILES)), v.problems);
        assert.ok(v.dialogFailed && v.retry && v.dialogText.includes(missing(FILES - 1)), JSON.stringify(v));
        assert.equal((await api('/tasks/active')).downloads.filter((d) => d.status === 'error').length, 1);
        await pictures(`${lang}-failed-again`);
        putBack(FILES - 1);

        // Tried once more, with everything in place: the toast follows it to its end, and the row, the dialog and
        // the panel show the model downloaded.
        assert.ok(await clickAction(TEXT[lang].retry));
        await viewUntil(lang, (v) => v.rowProgress && !v.rowFailed && v.problems === null, 'the third attempt running');
        await viewUntil(lang, (v) => v.toast?.includes('Download complete'), 'the toast saying the download is complete', FILES * DELAY_MS + 30000);
        v = await viewUntil(lang, (v) => !v.rowProgress && v.rowText.includes('MB'), 'the row with the size on disk');
        assert.deepEqual(
          { rowFailed: v.rowFailed, dialogFailed: v.dialogFailed, retry: v.retry, dialogProgress: v.dialogProgress, problems: v.problems },
          { rowFailed: false, dialogFailed: false, retry: false, dialogProgress: false, problems: null },
          JSON.stringify(v),
        );
        assert.ok(v.dialogText.includes(TEXT[lang].onDisk) && v.dialogText.includes(TEXT[lang].deleteModel), v.dialogText);
        assert.equal((await api('/models/status')).models.find((m) => m.model_name === MODEL).downloaded, true);
        await pictures(`${lang}-retried`);

        // As it was, for the next language.
        await closeDialog();
        await api(`/models/${MODEL}`, undefined, 'DELETE');
        await viewUntil(lang, (v) => !v.rowText.includes('MB'), 'the row without the model');
      }

      // A retry the user leaves the Models page during: the toast goes on on the other page, the same one under the
      // model's name, to "Download complete"; back on the Models page the model is downloaded.
      const lang = 'ja';
      const toastUntil = (check, what, timeout = 30000) =>
        waitUntil(async () => {
          const shown = await app.execute(TOAST).catch(() => null);
          return shown && check(shown) ? shown : null;
        }, { timeout, interval: 50, what });
      const copied = /\d+\.\d MB \/ 8\.0 MB/;
      await openDialog();
      assert.ok(await clickAction(TEXT[lang].download));
      await copying();
      takeAway(FILES);
      await viewUntil(lang, (v) => v.rowFailed && v.retry, 'the failure before the retry');
      putBack(FILES);
      assert.ok(await clickAction(TEXT[lang].retry));
      await copying();
      // The row reads the task list, as the root layout's trackers do: the retry is listed as running.
      await viewUntil(lang, (v) => v.rowProgress && copied.test(v.rowText), 'the row following the retry');
      const followed = await toastUntil((t) => copied.test(t.text), 'the toast following the retry');
      assert.equal(followed.title, 'Kokoro 82M');
      await go(app, '/');
      await until(app, 'return !document.querySelector("[data-testid^=model-row-]")', 'the Models page left');
      const onward = await toastUntil((t) => copied.test(t.text) && t.text !== followed.text, 'the toast going on after leaving');
      assert.deepEqual([onward.id, onward.title], [followed.id, followed.title], JSON.stringify(onward));
      shoot(app, 'left-during-retry-progress');
      const done = await toastUntil((t) => t.text.includes('Download complete'), 'the toast saying the download is complete', FILES * DELAY_MS + 30000);
      assert.deepEqual([done.id, done.title], [followed.id, followed.title], JSON.stringify(done));
      shoot(app, 'left-during-retry-complete');
      await go(app, '/models');
      const back = await viewUntil(lang, (v) => v.rowText.includes('MB') && !v.rowProgress, 'the row with the size on disk, back on the page');
      assert.deepEqual({ rowFailed: back.rowFailed, problems: back.problems }, { rowFailed: false, problems: null }, JSON.stringify(back));
    } finally {
      await app.quit();
      rmSync(source, { recursive: true, force: true });
      rmSync(aside, { recursive: true, force: true });
    }
  });
});
