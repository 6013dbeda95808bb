// Every screen fits the window, from the smallest the main window allows to a large one, in English and Japanese,
// empty and with data: every button of a card or header lies inside its card and on screen, no text is cut to a
// few letters or a short line broken onto many, nothing fixed covers a control, every list scrolls far enough
// to bring its last item out from under the floating generate box and the player bar, and every sidebar entry lies
// whole in the window, above the player bar, and takes its own clicks. At the two smaller sizes a toast is shown on
// every screen: it must lie over no enabled control (each control's centre stays the control's), clear of the
// player bar; the Captures screens are also gone through with their own toasts (the shortcut switched on with the
// dictation models missing, their downloads started from the readiness panel). One app start serves every case:
// the window is resized and the language switched in place. SCREEN_SHOTS=<folder> keeps a picture of the real
// window for each case, or for those whose name matches SCREEN_SHOTS_MATCH (a failing case always leaves one, in a
// temporary folder named in the message).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cannotRun, launchApp, mainWindowId, pageUntil, resizeWindow, sleep, waitUntil } from './lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api, backendPortFree, serverBinary } from './lib/backend.mjs';
import { toneWav } from '../../web/e2e/tone-wav.mjs';
import { TOAST_CHECK, toastProblems } from './lib/toast_geometry.mjs';

const skip = cannotRun() ?? (!existsSync(serverBinary) ? `no backend binary at ${serverBinary}` : false);

const SIZES = [
  [800, 600],
  [1200, 800],
  [1920, 1080],
];
const LANGUAGES = ['en', 'ja'];
// The sizes at which toasts are shown on every screen: the smallest window and the default one.
const TOAST_SIZES = ['800x600', '1200x800'];

// Each screen with what shows it has settled: `ready` always, `full` once its data is in (with data only).
const SCREENS = [
  { path: '/', ready: '[data-testid=generate-box]', full: 'return document.querySelectorAll("[data-testid=profile-card]").length >= 7 && document.querySelectorAll("[data-testid=history-row]").length >= 10' },
  { path: '/stories', ready: '[data-testid=stories-page]', full: 'return document.querySelectorAll("[data-testid=story-item-card]").length === 6' },
  { path: '/captures', ready: '[data-testid=captures-page]', full: 'return document.querySelectorAll("[data-testid=captures-list] li").length >= 3' },
  { path: '/voices', ready: '[data-testid=voices-tab]', full: 'return document.querySelectorAll("[data-testid=voice-row]").length >= 7' },
  { path: '/effects', ready: '[data-testid=effects-page]' },
  { path: '/models', ready: '[data-testid^=models-section-]' },
  { path: '/settings', ready: '[data-testid=settings-scroll]' },
  { path: '/settings/generation', ready: '[data-testid=settings-scroll]' },
  { path: '/settings/captures', ready: '[data-testid=settings-scroll]' },
  { path: '/settings/mcp', ready: '[data-testid=snippet-stdio]' },
  { path: '/settings/gpu', ready: '[data-testid=accelerator-card]' },
  { path: '/settings/changelog', ready: '[data-testid=settings-scroll]' },
  { path: '/settings/about', ready: '[data-testid=about-version]' },
];

// The lists whose last item must come out from under whatever floats over the page's bottom.
const LISTS = [
  '[data-testid=profile-card]',
  '[data-testid=history-row]',
  '[data-testid=story-item-card]',
  '[data-testid=story-list] li',
  '[data-testid=captures-list] li',
  '[data-testid=voice-row]',
  '[data-testid=effect-preset-card]',
  '[data-testid^=model-row-]',
];

// Runs in the page: every fault of the open screen's geometry, as readable lines.
const CHECK = `
const [lists] = arguments;
const vw = innerWidth, vh = innerHeight;
const problems = [];
const FLOATING = '[data-testid=generate-box], [data-testid=audio-player], [data-testid=story-track-editor]';
const CARD = '[data-testid$=-card], [data-testid=history-row], [data-testid=voice-row], [data-testid=captures-list] li, header, .rounded-xl.border, .rounded-lg.border';
const shown = (el) => {
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return false;
  const s = getComputedStyle(el);
  return s.visibility !== 'hidden' && !el.closest('[aria-hidden=true], .sr-only');
};
const label = (el) =>
  (el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || el.getAttribute('placeholder') || el.dataset.testid || el.tagName)
    .trim().replace(/\\s+/g, ' ').slice(0, 40);
const where = (el) => {
  for (let a = el; a; a = a.parentElement) if (a.dataset?.testid) return a.dataset.testid;
  return el.tagName.toLowerCase();
};
const px = (n) => Math.round(n);
const clips = (s, axis) => ['hidden', 'clip'].includes(axis === 'x' ? s.overflowX : s.overflowY);
const scrolls = (s) => ['auto', 'scroll'].includes(s.overflowY);
const inFloating = (el) => !!el.closest(FLOATING);

// Controls: inside the viewport, every clipping ancestor and their card; not under something that floats.
const controls = document.querySelectorAll('button, a[href], [role=button], [role=switch], [role=combobox], input:not([type=hidden]), select');
for (const el of controls) {
  if (!shown(el) || el.closest('[data-radix-popper-content-wrapper], [role=dialog], [role=alertdialog], [role=tooltip], [data-testid=toaster], ol[tabindex]')) continue;
  if (el.getAttribute('type') === 'file') continue;
  const r = el.getBoundingClientRect();
  const name = label(el) + ' (' + where(el) + ')';
  const labelledBy = (el.getAttribute('aria-labelledby') || '').split(' ').map((id) => document.getElementById(id)?.textContent ?? '').join('');
  const spoken = el.getAttribute('aria-label') || labelledBy || [...(el.labels ?? [])].map((l) => l.textContent).join('') || el.textContent || el.getAttribute('title') || el.getAttribute('placeholder') || el.getAttribute('alt') || '';
  if (!spoken.trim()) problems.push(where(el) + ': a ' + (el.getAttribute('role') || el.tagName.toLowerCase()) + ' without an accessible name');
  let scroller = null;
  let sideways = null;
  for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
    const s = getComputedStyle(a);
    const ar = a.getBoundingClientRect();
    // A strip that scrolls only sideways (a vertical list computes the same overflow, but scrolls up and down).
    if (!sideways && ['auto', 'scroll'].includes(s.overflowX) && a.scrollWidth > a.clientWidth + 1 && a.scrollHeight <= a.clientHeight + 1) sideways = a;
    if (!sideways && clips(s, 'x') && (r.left < ar.left - 0.5 || r.right > ar.right + 0.5)) {
      problems.push(name + ': cut off sideways by ' + where(a) + ' (' + px(r.left) + '..' + px(r.right) + ' in ' + px(ar.left) + '..' + px(ar.right) + ')');
      break;
    }
    if (!scroller && scrolls(s)) scroller = a;
    if (!scroller && clips(s, 'y') && (r.top < ar.top - 0.5 || r.bottom > ar.bottom + 0.5)) {
      problems.push(name + ': cut off at top or bottom by ' + where(a));
      break;
    }
  }
  // In a strip that scrolls sideways the strip itself must be on the window; the control comes into it by scrolling.
  const box = (sideways ?? el).getBoundingClientRect();
  if (box.left < -0.5 || box.right > vw + 0.5) problems.push(name + ': off the window sideways (' + px(box.left) + '..' + px(box.right) + ' of ' + vw + ')');
  const card = el.parentElement?.closest(CARD);
  if (card && el !== card) {
    const c = card.getBoundingClientRect();
    if (r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5)
      problems.push(name + ': outside its card ' + where(card) + ' (' + px(r.left) + ',' + px(r.top) + '..' + px(r.right) + ',' + px(r.bottom) + ' in ' + px(c.left) + ',' + px(c.top) + '..' + px(c.right) + ',' + px(c.bottom) + ')');
  }
  if (!scroller && (r.top < -0.5 || r.bottom > vh + 0.5)) problems.push(name + ': off the window at top or bottom');
  if (!scroller && !inFloating(el) && r.bottom <= vh && r.top >= 0) {
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (hit && !el.contains(hit) && !hit.contains(el) && hit.closest(FLOATING)) problems.push(name + ': covered by ' + where(hit));
  }
}

// Text: not cut to a few letters, and a short text not broken onto many lines.
for (const el of document.querySelectorAll('body *')) {
  const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
  // The timeline's clip names follow the clips' lengths and the zoom, not the window.
  if (!own || !shown(el) || el.closest('[data-radix-popper-content-wrapper], [role=dialog], [role=tooltip], textarea, pre, code, [data-testid=log-box], [data-testid=story-track-editor]')) continue;
  const s = getComputedStyle(el);
  const em = parseFloat(s.fontSize) || 16;
  const r = el.getBoundingClientRect();
  const enough = Math.min(el.scrollWidth, 4 * em);
  const name = '"' + own.slice(0, 30) + '" (' + where(el) + ')';
  if (s.textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth + 1 && el.clientWidth < enough)
    problems.push(name + ': cut to ' + px(el.clientWidth) + ' px');
  for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
    const as = getComputedStyle(a);
    if (['auto', 'scroll'].includes(as.overflowX) && a.scrollWidth > a.clientWidth + 1 && a.scrollHeight <= a.clientHeight + 1) break;
    if (!clips(as, 'x')) continue;
    const ar = a.getBoundingClientRect();
    const seen = Math.min(r.right, ar.right) - Math.max(r.left, ar.left);
    if (seen < r.width - 1 && seen < Math.min(r.width, 4 * em)) problems.push(name + ': cut to ' + px(Math.max(0, seen)) + ' px by ' + where(a));
    break;
  }
  if (own.length <= 40 && !el.closest('p, td, li, [data-testid=history-row]')) {
    const tops = new Set();
    for (const n of el.childNodes) {
      if (n.nodeType !== 3 || !n.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const rect of range.getClientRects()) if (rect.width > 0) tops.add(Math.round(rect.top));
    }
    if (tops.size > 2) problems.push(name + ': a short text on ' + tops.size + ' lines');
  }
}

// The sidebar: every entry whole in the window and above the bars along its bottom, taking clicks over its height.
const bars = [...document.querySelectorAll('[data-testid=audio-player], [data-testid=story-track-editor]')].filter(shown).map((b) => b.getBoundingClientRect());
for (const a of document.querySelectorAll('aside a[href]')) {
  const r = a.getBoundingClientRect();
  const name = 'sidebar entry ' + label(a);
  if (r.top < -0.5 || r.left < -0.5 || r.bottom > vh + 0.5 || r.right > vw + 0.5) problems.push(name + ': not whole in the window (' + px(r.top) + '..' + px(r.bottom) + ' of ' + vh + ')');
  for (const b of bars) if (b.top < r.bottom && b.bottom > r.top && b.left < r.right && b.right > r.left) problems.push(name + ': under the bar from ' + px(b.top));
  for (const y of [r.top + r.height * 0.2, r.top + r.height / 2, r.top + r.height * 0.8]) {
    const hit = document.elementFromPoint(r.left + r.width / 2, y);
    if (!hit || !a.contains(hit)) {
      problems.push(name + ': a click at ' + px(y) + ' reaches ' + (hit ? where(hit) : 'nothing'));
      break;
    }
  }
}

// Lists: scrolled to their end, the last item lies in view, above everything that floats over the page.
const floating = [...document.querySelectorAll(FLOATING)].filter(shown);
for (const css of lists) {
  const items = [...document.querySelectorAll(css)].filter(shown);
  const last = items[items.length - 1];
  if (!last) continue;
  const scrollers = [];
  for (let a = last.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (scrolls(s) || ['auto', 'scroll'].includes(s.overflowX)) scrollers.push([a, a.scrollTop, a.scrollLeft]);
  }
  // What of the list shows between its top and whatever floats over it holds at least one whole item: the list
  // is the nearest box that scrolls up and down (else the nearest that could), as it lies before any scrolling.
  const list = (scrollers.find(([a]) => a.scrollHeight > a.clientHeight + 1 && scrolls(getComputedStyle(a))) ?? scrollers.find(([a]) => scrolls(getComputedStyle(a))))?.[0];
  const lr = list?.getBoundingClientRect();
  for (const [a] of scrollers) {
    a.scrollTop = a.scrollHeight;
    a.scrollLeft = a.scrollWidth;
  }
  const r = last.getBoundingClientRect();
  if (list) {
    let bottom = Math.min(lr.bottom, vh);
    for (const f of floating) {
      const fr = f.getBoundingClientRect();
      if (fr.left < lr.right && fr.right > lr.left && fr.top > lr.top) bottom = Math.min(bottom, fr.top);
    }
    if (bottom - Math.max(lr.top, 0) < r.height - 0.5) problems.push('only ' + px(bottom - Math.max(lr.top, 0)) + ' px of ' + css + ' shows (an item is ' + px(r.height) + ' px)');
  }
  let floor = vh;
  for (const [a] of scrollers) floor = Math.min(floor, a.getBoundingClientRect().bottom);
  for (const f of floating) {
    const fr = f.getBoundingClientRect();
    if (fr.left < r.right && fr.right > r.left && fr.top < r.bottom) floor = Math.min(floor, fr.top);
  }
  if (r.bottom > floor + 0.5) problems.push('the last of ' + css + ' stays ' + px(r.bottom - floor) + ' px under the bottom edge or something floating');
  if (r.right > vw + 0.5) problems.push('the last of ' + css + ' stays off the window sideways');
  for (const [a, top, left] of scrollers) {
    a.scrollTop = top;
    a.scrollLeft = left;
  }
}
return problems;
`;

/** Texts of a long toast as the screens raise them, by language. */
const LONG_TOAST = {
  en: ['Shortcut on, but not yet armed', 'Whisper Turbo and Qwen3 0.6B still need to download. Open the Captures tab to start.'],
  ja: ['ショートカットはオンですが、まだ有効になっていません', 'Whisper Turbo and Qwen3 0.6B のダウンロードが必要です。キャプチャ画面を開いて開始してください。'],
};

/** Closes every toast and waits until none shows and the room one took is given back. */
async function noToast(app) {
  await app.execute('window.__quillmarAutomation.dismissToasts()');
  await pageUntil(
    app,
    `return !document.querySelector('[data-testid=toaster] li[data-state=open]') && !document.documentElement.style.getPropertyValue('--toast-room');`,
    'no toast',
  );
}

/** Client-side navigation, as the sidebar and the settings tabs do it. */
const go = (app, path) =>
  app.execute(`history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));`, path);

const LANGUAGE_NAMES = { en: 'English', ja: '日本語' };

/** Switches the interface language in General settings, as a user does (the page and its player bar stay). */
async function setLanguage(app, lang) {
  if ((await app.execute('return document.documentElement.lang')) === lang) return;
  await go(app, '/settings');
  await pageUntil(app, 'return !!document.querySelector("#settings-language")', 'the language choice');
  await app.click(await app.findElement('#settings-language'));
  const option = await pageUntil(
    app,
    'return [...document.querySelectorAll("[role=option]")].some((o) => o.textContent.trim() === arguments[0])',
    'the language list',
    10000,
    LANGUAGE_NAMES[lang],
  );
  assert.ok(option);
  await app.execute('[...document.querySelectorAll("[role=option]")].find((o) => o.textContent.trim() === arguments[0]).click()', LANGUAGE_NAMES[lang]);
  await pageUntil(app, 'return document.documentElement.lang === arguments[0] && !document.querySelector("[role=option]")', `the page in ${lang}`, 30000, lang);
}

/** A second of a quiet tone as a 16 kHz mono WAV, as a script would upload it. */
const quietToneWav = () => toneWav(1, { hz: 330, amplitude: 3000 });

/** What a busy user has: 7 voices (3 of them built in), 16 generations, 2 stories of 6 clips, 3 captures. */
async function fill() {
  const voices = [];
  const plain = [
    ['Narrator with a rather long name for a voice', 'en', 'Calm and even, for long chapters read aloud late in the evening.'],
    ['Ada', 'en', ''],
    ['ナレーター', 'ja', '落ち着いた声で物語を読みます。'],
    ['Brook', 'de', 'Short.'],
  ];
  for (const [name, language, description] of plain) voices.push((await api('/profiles', { name, language, description })).id);
  const presets = [];
  for (const [name, voice] of [['Amber', 'amber'], ['Bella', 'bella'], ['Adrian', 'adrian']]) {
    presets.push(
      (await api('/profiles', { name, language: 'en', voice_type: 'preset', preset_engine: 'kokoro', preset_voice_id: voice, default_engine: 'kokoro' })).id,
    );
  }
  const generations = [];
  for (let i = 0; i < 16; i++) {
    const preset = i % 5 === 4;
    const body = preset
      ? { profile_id: presets[i % presets.length], text: `Built-in line ${i + 1}.`, language: 'en', engine: 'kokoro' }
      : { profile_id: voices[i % voices.length], text: `Line number ${i + 1}, a sentence of a story told in parts.`, language: 'en' };
    generations.push((await api('/generate', body)).id);
  }
  await waitUntil(
    async () => {
      const states = await Promise.all(generations.map(async (id) => (await api(`/history/${id}`)).status));
      assert.ok(!states.includes('failed'), `a generation failed: ${states}`);
      return states.every((s) => s === 'completed');
    },
    { timeout: 180000, interval: 500, what: 'the generations' },
  );
  for (const [s, name] of ['The lighthouse keeper', 'Morning'].entries()) {
    const story = (await api('/stories', { name, description: s === 0 ? 'Six parts, read by three voices.' : '' })).id;
    for (let i = 0; i < 6; i++) await api(`/stories/${story}/items`, { generation_id: generations[(s * 6 + i) % generations.length] });
  }
  for (let i = 0; i < 3; i++) {
    const form = new FormData();
    form.append('file', new Blob([quietToneWav()], { type: 'audio/wav' }), `take-${i + 1}.wav`);
    form.append('source', 'file');
    const res = await fetch(`${ADDRESS}/captures`, { method: 'POST', body: form });
    assert.ok(res.ok, `POST /captures: ${res.status}`);
  }
  // The generations started fetching their engines' models, which crawl in this session and are not needed: stopped.
  await api('/tasks/clear', {});
  await waitUntil(async () => !(await api('/tasks/active')).downloads.some((d) => d.status === 'downloading'), { what: 'no download' });
}

describe('every screen fits the window', { skip }, () => {
  let app;
  const shots = process.env.SCREEN_SHOTS || mkdtempSync(join(tmpdir(), 'qm-screens-'));
  mkdirSync(shots, { recursive: true });

  const wanted = (name) => process.env.SCREEN_SHOTS && new RegExp(process.env.SCREEN_SHOTS_MATCH ?? '').test(name);
  function shoot(name) {
    try {
      execFileSync('import', ['-window', mainWindowId(app.pid), join(shots, `${name}.png`)], { stdio: 'ignore', timeout: 10000 });
    } catch {
      /* a picture is a help, not the test */
    }
  }

  /** Every screen at every size and in both languages; answers the faults found, one line each. */
  async function everyScreen(phase) {
    const faults = [];
    for (const lang of LANGUAGES) {
      await setLanguage(app, lang);
      for (const size of SIZES) {
        await resizeWindow(app, size);
        for (const screen of SCREENS) {
          await go(app, screen.path);
          await pageUntil(app, 'return !!document.querySelector(arguments[0])', `${screen.path}`, 30000, screen.ready);
          if (phase === 'data' && screen.full) await pageUntil(app, screen.full, `the data of ${screen.path}`, 30000);
          // Two frames and a moment for late chunks and queries to lay out.
          await app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));');
          const problems = await app.execute(CHECK, LISTS);
          const name = `${phase}-${lang}-${size.join('x')}-${screen.path.replace(/\//g, '_') || '_'}`;
          if (problems.length || wanted(name)) shoot(name);
          for (const p of problems) faults.push(`${name}: ${p}`);
          if (TOAST_SIZES.includes(size.join('x'))) {
            await app.execute(TOAST_CHECK, true);
            await app.execute('window.__quillmarAutomation.showToast(...arguments)', ...LONG_TOAST[lang]);
            const withToast = await toastProblems(app);
            if (withToast.length || wanted(`${name}-toast`)) shoot(`${name}-toast`);
            for (const p of withToast) faults.push(`${name} with a toast: ${p}`);
            await noToast(app);
          }
        }
      }
    }
    return faults;
  }

  before(async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    // Model downloads pause after every MB they copy, so a readiness download started by a click is still running
    // while its toast is looked at.
    app = await launchApp({ env: { QUILLMAR_MODEL_COPY_DELAY_MS: '250' } });
    await pageUntil(app, 'return !!document.querySelector("aside nav a") && !!document.querySelector("[data-testid=generate-box]")', 'the main page', 120000);
    await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
  });
  after(async () => {
    await app?.quit();
  });

  test('empty: a fresh start', async (t) => {
    if (!app) return t.skip('backend port taken');
    const faults = await everyScreen('empty');
    assert.deepEqual(faults, [], `pictures in ${shots}`);
  });

  test('toasts of the Captures screens lie clear of the readiness panel and its buttons', async (t) => {
    if (!app) return t.skip('backend port taken');
    const readiness = await api('/capture/readiness');
    assert.ok(!readiness.stt.ready && !readiness.llm.ready, 'both dictation models are missing');
    // The enabled Download buttons of the screen's panel (`on`: the screen's own element around it).
    const downloadButtons = (on, n) =>
      pageUntil(
        app,
        `const b = [...document.querySelectorAll(arguments[0] + ' [data-testid=readiness-panel] button')].filter((b) => !b.disabled);
         return b.length === arguments[1] && b;`,
        `${n} Download buttons`,
        30000,
        on,
        n,
      );
    const SETTINGS = '[data-testid=settings-scroll]';
    const CAPTURES = '[data-testid=captures-page]';
    // A WebDriver click lands at the element's centre and fails when something else lies there.
    const elementId = (ref) => Object.values(ref)[0];
    const OPEN_TOAST = `document.querySelector('[data-testid=toaster] li[data-state=open]')`;
    const toastSays = (text) => pageUntil(app, `return ${OPEN_TOAST}?.textContent.includes(arguments[0])`, `a toast saying ${text}`, 30000, text);
    const toastOtherThan = (text) => pageUntil(app, `const t = ${OPEN_TOAST}; return !!t && !t.textContent.includes(arguments[0])`, 'the next toast', 30000, text);
    const running = async () => (await api('/tasks/active')).downloads.filter((d) => d.status === 'downloading').length;
    const downloads = (n) => waitUntil(async () => (await running()) === n, { timeout: 30000, what: `${n} downloads` });
    // A model's download began (it may be over already: the backend installs it from this machine at once).
    const downloadBegan = (kind) =>
      waitUntil(async () => (await api('/capture/readiness'))[kind].ready || (await api('/tasks/active')).downloads.some((d) => d.model_name === readiness[kind].model_name), {
        what: `the ${kind} download`,
      });
    // As it was: no download, the shortcut off, no toast.
    const backToStart = async () => {
      await api('/tasks/clear', {});
      await downloads(0);
      for (const model of [readiness.stt.model_name, readiness.llm.model_name]) {
        const { models } = await api('/models/status');
        if (models.find((m) => m.model_name === model)?.downloaded) await api(`/models/${model}`, undefined, 'DELETE');
      }
      await go(app, '/settings/captures');
      const on = await pageUntil(app, 'return document.querySelector("#hotkeyEnabled")?.getAttribute("aria-checked")', 'the shortcut switch');
      if (on === 'true') await app.click(await app.findElement('#hotkeyEnabled'));
      await pageUntil(app, 'return document.querySelector("#hotkeyEnabled").getAttribute("aria-checked") === "false"', 'the shortcut off');
      await downloadButtons(SETTINGS, 2);
      await noToast(app);
    };
    const faults = [];
    t.after(backToStart);
    for (const lang of LANGUAGES) {
      await setLanguage(app, lang);
      for (const size of TOAST_SIZES) {
        await resizeWindow(app, size.split('x').map(Number));
        const look = async (step) => {
          const name = `captures-${lang}-${size}-${step}`;
          const problems = await toastProblems(app);
          if (problems.length || wanted(name)) shoot(name);
          for (const p of problems) faults.push(`${name}: ${p}`);
        };
        // The shortcut switched on in its settings tab while both models are missing.
        await go(app, '/settings/captures');
        await downloadButtons(SETTINGS, 2);
        await app.click(await app.findElement('#hotkeyEnabled'));
        await toastSays(LONG_TOAST[lang][0]);
        await look('shortcut');
        // The Captures screen shows the panel too; the toast is still up there. Its first Download button takes a
        // real click at its centre, and the download's own toast follows.
        await go(app, '/captures');
        const [first] = await downloadButtons(CAPTURES, 2);
        await look('shortcut-on-captures');
        await app.click(elementId(first));
        await downloads(1);
        await toastOtherThan(LONG_TOAST[lang][0]);
        await look('download');
        // Back in the settings tab, where its side column shows the panel (not on the smallest window), with the
        // download's toast still up; the second Download button (at the window's bottom) takes its click as well,
        // there or else on the Captures screen.
        await go(app, '/settings/captures');
        let [second] = await downloadButtons(SETTINGS, 1);
        if (await app.execute(`return document.querySelector(arguments[0] + ' [data-testid=readiness-panel]').getClientRects().length > 0`, SETTINGS)) {
          await look('download-in-settings');
        } else {
          await go(app, '/captures');
          [second] = await downloadButtons(CAPTURES, 1);
        }
        await app.click(elementId(second));
        await downloadBegan('llm');
        await backToStart();
      }
    }
    assert.deepEqual(faults, [], `pictures in ${shots}`);
  });

  test('with data, the player bar open', async (t) => {
    if (!app) return t.skip('backend port taken');
    const filling = Date.now();
    await fill();
    console.log(`filled in ${Date.now() - filling} ms`);
    await setLanguage(app, 'en');
    // A generation played from its row opens the player bar, which then stays.
    await go(app, '/');
    await pageUntil(app, 'return !!document.querySelector("[data-testid=history-row][data-status=completed]")', 'the history');
    // A toast the filling raised (a generation done) may lie over the row or move it while it goes: none is up.
    await noToast(app);
    const menu = '[data-testid=history-row][data-status=completed] button[aria-haspopup=menu]';
    await app.click(await app.findElement(menu));
    await pageUntil(app, `return [...document.querySelectorAll('[role=menuitem]')].some((m) => m.textContent.trim() === 'Play')`, 'the row menu');
    await app.execute(`[...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.trim() === 'Play').click()`);
    await pageUntil(app, 'return !!document.querySelector("[data-testid=audio-player]")', 'the player bar');
    await noToast(app);
    const faults = await everyScreen('data');
    assert.deepEqual(faults, [], `pictures in ${shots}`);
  });
});
