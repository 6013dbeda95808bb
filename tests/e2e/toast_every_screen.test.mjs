// Every toast the interface raises, on every screen of its router, in the smallest window and the default one, with
// the player bar closed and open: a toast lies over no enabled control and no waveform, cuts no control off, and
// squeezes no list or editor out of sight while it shows. The screens are read from the router's route table and
// the toasts from the calls that raise them in the sources (lib/app_sources.mjs), so a new screen or a new toast is
// checked too. Toasts of the same size are placed alike: one of each size is shown (its source is named). Run inside
// a private network namespace (scripts/test.sh) so the backend's fixed port is free. SCREEN_SHOTS=<folder> keeps a
// picture of each case whose name matches SCREEN_SHOTS_MATCH (a failing case always leaves one).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { raisedToasts, routerScreens } from './lib/app_sources.mjs';
import { cannotRun, launchApp, mainWindowId, pageUntil, resizeWindow, waitUntil } from './lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api, backendPortFree, serverBinary } from './lib/backend.mjs';
import { TOAST_CHECK, toastProblems } from './lib/toast_geometry.mjs';
import { toneWav } from '../../web/e2e/tone-wav.mjs';

const skip = cannotRun() ?? (existsSync(serverBinary) ? false : `no backend binary at ${serverBinary}`);

const SIZES = [
  [800, 600],
  [1200, 800],
];
const OPEN_TOAST = `document.querySelector('[data-testid=toaster] li[data-state=open]')`;
// What only the running program knows (an error's message, a model's name) is given a text of a length it may have.
const STAND_IN = {
  title: 'Kokoro 82M (multilingual, int8)',
  description: 'The server answered 500 Internal Server Error: the request could not be completed. Please try again in a moment.',
  // A line of a description made of several (a download's file name, its size so far).
  line: 'model-00001-of-00002.safetensors',
};

/** Client-side navigation, as the sidebar and the settings tabs do it. */
const go = (app, path) => app.execute(`history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));`, path);

/** Closes every toast and waits until none shows and the room one took is given back. */
async function noToast(app) {
  await app.execute('window.__quillmarAutomation.dismissToasts()');
  await pageUntil(app, `return !${OPEN_TOAST} && !document.documentElement.style.getPropertyValue('--toast-room')`, 'no toast');
}

/** Waits until the page has stopped changing for a moment (its queries answered, its lists laid out), at most 10 s. */
const settle = (app) =>
  app.executeAsync(`
    const done = arguments[0];
    let last = performance.now();
    const seen = new MutationObserver(() => (last = performance.now()));
    seen.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const began = performance.now();
    const look = () => {
      const now = performance.now();
      if (now - last > 400 || now - began > 10000) { seen.disconnect(); done(); } else setTimeout(look, 100);
    };
    setTimeout(look, 100);`);

/**
 * Runs in the page: shows each toast in turn on the screen as it is, lets it come to rest (its slide-in finished at
 * once, then a moment for the toaster to look at the page again), checks it (TOAST_CHECK) and closes it; answers the
 * problems of each, or a text where a toast did not show or go.
 */
const EACH_TOAST = `
const [toasts, checkSource] = arguments;
const done = arguments[arguments.length - 1];
const check = new Function(checkSource);
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const until = async (fn, ms = 10000) => {
  const began = performance.now();
  while (!fn()) {
    if (performance.now() - began > ms) return false;
    await frame();
  }
  return true;
};
(async () => {
  const out = [];
  for (const t of toasts) {
    check(true);
    const id = window.__quillmarAutomation.showToast(t.title, t.description, t.variant);
    const li = () => document.querySelector('[data-testid=toaster] li[data-state=open][data-toast-id="' + id + '"]');
    if (!(await until(li))) { out.push('the toast did not show'); continue; }
    await frame();
    for (const a of li().getAnimations()) a.finish();
    await new Promise((r) => setTimeout(r, 250));
    out.push(check(false));
    window.__quillmarAutomation.dismissToasts();
    const gone = await until(() => !document.querySelector('[data-testid=toaster] li[data-state=open]') && !document.documentElement.style.getPropertyValue('--toast-room'));
    if (!gone) { out[out.length - 1] = 'the toast did not go'; }
    for (const l of document.querySelectorAll('[data-testid=toaster] li')) for (const a of l.getAnimations()) a.finish();
    await frame();
  }
  done(out);
})().catch((e) => done(String(e)));
`;

/** A text of the sources, as the page shows it. */
async function shown(app, text, role) {
  if (!text) return undefined;
  if (text.text !== undefined) return text.text;
  if (text.key) return app.execute('return window.__quillmarAutomation.translate(arguments[0], arguments[1])', text.key, text.options);
  if (text.join) return (await Promise.all(text.join.map((t) => shown(app, t, role)))).join(' ');
  if (text.lines) {
    const lines = [];
    for (const line of text.lines) {
      const value = await shown(app, line, 'line');
      lines.push(...(Array.isArray(value) ? value : [value]));
    }
    return lines;
  }
  return text.unknown === 'undefined' ? undefined : STAND_IN[role];
}

/** The toasts of the sources with their texts, one of each size the page gives them: { where, title, description, variant }. */
async function toastsBySize(app) {
  const all = [];
  for (const toast of raisedToasts()) {
    if (toast.where.includes('automationHandle')) continue;
    all.push({ ...toast, title: (await shown(app, toast.title, 'title')) ?? '', description: await shown(app, toast.description, 'description') });
  }
  const sizes = new Map();
  for (const toast of all) {
    await app.execute('window.__quillmarAutomation.showToast(...arguments)', toast.title, toast.description, toast.variant);
    // Its height at each width the toaster may give it (the narrower ones where the docked one finds no place).
    const size = await pageUntil(
      app,
      `const li = ${OPEN_TOAST};
       if (!li || li.textContent.indexOf(arguments[0]) < 0) return null;
       const viewport = li.parentElement;
       const saved = viewport.getAttribute('style');
       const heights = [300, 340, 388, 640].map((w) => { viewport.style.width = w + 'px'; viewport.style.maxWidth = 'none'; viewport.style.padding = '0'; return li.offsetHeight; });
       if (saved === null) viewport.removeAttribute('style'); else viewport.setAttribute('style', saved);
       return heights.join('/');`,
      `the toast of ${toast.where}`,
      10000,
      toast.title,
    );
    if (!sizes.has(size)) sizes.set(size, toast);
  }
  await noToast(app);
  return [...sizes.entries()].map(([size, toast]) => ({ ...toast, size }));
}

/** What a user has: a voice, a few generations, a story of three clips, two captures. */
async function fill() {
  const voice = (await api('/profiles', { name: 'Narrator', language: 'en', description: 'Calm and even.' })).id;
  const generations = [];
  for (let i = 0; i < 4; i++) generations.push((await api('/generate', { profile_id: voice, text: `Line number ${i + 1} of a story told in parts.`, language: 'en' })).id);
  await waitUntil(
    async () => {
      const states = await Promise.all(generations.map(async (id) => (await api(`/history/${id}`)).status));
      assert.ok(!states.includes('failed'), `a generation failed: ${states}`);
      return states.every((s) => s === 'completed');
    },
    { timeout: 180000, interval: 500, what: 'the generations' },
  );
  const story = (await api('/stories', { name: 'The lighthouse keeper', description: 'Three parts.' })).id;
  for (const id of generations.slice(0, 3)) await api(`/stories/${story}/items`, { generation_id: id });
  for (let i = 0; i < 2; i++) {
    const form = new FormData();
    form.append('file', new Blob([toneWav(2, { hz: 330, amplitude: 3000 })], { type: 'audio/wav' }), `take-${i + 1}.wav`);
    form.append('source', 'file');
    const res = await fetch(`${ADDRESS}/captures`, { method: 'POST', body: form });
    assert.ok(res.ok, `POST /captures: ${res.status}`);
  }
  // The generations started fetching their engines' models, which are not needed here: stopped.
  await api('/tasks/clear', {});
  await waitUntil(async () => !(await api('/tasks/active')).downloads.some((d) => d.status === 'downloading'), { what: 'no download' });
}

describe('toasts on every screen', { skip }, () => {
  let app;
  let toasts;
  const shots = process.env.SCREEN_SHOTS || mkdtempSync(join(tmpdir(), 'qm-toasts-'));
  mkdirSync(shots, { recursive: true });
  const wanted = (name) => process.env.SCREEN_SHOTS && new RegExp(process.env.SCREEN_SHOTS_MATCH ?? '').test(name);
  function shoot(name) {
    try {
      execFileSync('import', ['-window', mainWindowId(app.pid), join(shots, `${name}.png`)], { stdio: 'ignore', timeout: 10000 });
    } catch {
      /* a picture is a help, not the test */
    }
  }

  /** Every toast size on every screen at every size; answers the faults, one line each. */
  async function everyScreen(phase) {
    const faults = [];
    const screens = routerScreens();
    for (const size of SIZES) {
      await resizeWindow(app, size);
      for (const path of screens) {
        await go(app, path);
        await pageUntil(app, 'return location.pathname === arguments[0] && !!document.querySelector("[data-testid=page-area] *")', path, 30000, path);
        await settle(app);
        const found = await app.executeAsync(EACH_TOAST, toasts, TOAST_CHECK);
        if (!Array.isArray(found)) throw new Error(`${phase} ${size.join('x')} ${path}: ${found}`);
        for (const [i, toast] of toasts.entries()) {
          const name = `${phase}-${size.join('x')}-${path.replace(/\//g, '_') || '_'}-${i + 1}`;
          const problems = found[i];
          if (typeof problems === 'string') throw new Error(`${name}: ${problems}`);
          for (const p of problems) faults.push(`${name} (the toast of ${toast.where}, "${toast.title}"): ${p}`);
          // A picture of the case as a person sees it: the toast shown again and left to come to rest.
          if (problems.length || wanted(name)) {
            await app.execute(TOAST_CHECK, true);
            await app.execute('window.__quillmarAutomation.showToast(...arguments)', toast.title, toast.description, toast.variant);
            await toastProblems(app);
            shoot(name);
            await noToast(app);
          }
        }
      }
    }
    return faults;
  }

  before(async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    app = await launchApp();
    await pageUntil(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
    await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
    await fill();
    // A fresh page reads what was made behind its back.
    await app.execute('window.__oldPage = true; location.reload();');
    await pageUntil(app, 'return !window.__oldPage && !!document.querySelector("aside nav a")', 'the page again', 60000);
    toasts = await toastsBySize(app);
    console.log(`toasts of ${toasts.length} sizes: ${toasts.map((t) => `${t.size} (${t.where})`).join(', ')}`);
  });
  after(async () => {
    await app?.quit();
  });
  /** Runs a phase; when the app itself fails meanwhile, its last words are shown. */
  async function phase(name) {
    try {
      return await everyScreen(name);
    } catch (e) {
      console.log(app.stderr().slice(-4000));
      throw e;
    }
  }

  test('the player bar closed', async (t) => {
    if (!app) return t.skip('backend port taken');
    assert.ok(toasts.length > 1, 'the sources raise toasts of several sizes');
    assert.deepEqual(await phase('closed'), [], `pictures in ${shots}`);
  });

  test('the player bar open', async (t) => {
    if (!app) return t.skip('backend port taken');
    // A generation played from its row opens the player bar, which then stays.
    await resizeWindow(app, SIZES[1]);
    await go(app, '/');
    await pageUntil(app, 'return !!document.querySelector("[data-testid=history-row][data-status=completed]")', 'the history');
    // A toast of the last phase may still lie over the row or move it while it goes: none is up.
    await noToast(app);
    await app.click(await app.findElement('[data-testid=history-row][data-status=completed] button[aria-haspopup=menu]'));
    await pageUntil(app, `return [...document.querySelectorAll('[role=menuitem]')].some((m) => m.textContent.trim() === 'Play')`, 'the row menu');
    await app.execute(`[...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.trim() === 'Play').click()`);
    await pageUntil(app, 'return !!document.querySelector("[data-testid=audio-player]")', 'the player bar');
    assert.deepEqual(await phase('open'), [], `pictures in ${shots}`);
  });
});
