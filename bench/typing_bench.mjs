// Typing in the real app against a bare text area in the same view: bursts of 50 characters, a key every 20 ms,
// given as X key events (XTest) into the field the pointer clicked, as a keyboard and a mouse give them. A burst's
// delay runs from the moment its last key was sent to the X server to the moment the X server was given the drawing
// that shows the field as it looks once the burst is in (bench/x_input.cpp watches the field's rectangle of the
// window): what the screen shows, on one clock. Each field of the generate box (on the Generate screen, in its tag
// editor, and over a story on the Stories screen) and of the voice dialog is measured in rounds: a burst into a bare
// text area laid over the same view (no handler of the app's own on it) and one into the app's field, in turns
// (the bare one first in odd rounds, second in even ones), so both meet the same load. Each round's ratio of the
// two delays, and their difference, is printed as the minimum, median and maximum over the rounds, with the load
// average and the cores' worth of processor time the machine's other processes used during the rounds. Also
// printed: characters the field lacks once the burst is drawn whole or 15 s after its last key ("missing"; a burst
// not drawn whole by then counts as never drawn), and the longest gap between two of the page's frames while the
// burst was typed.
//
// Settings: QUILLMAR_BENCH_ROUNDS (rounds per field, default 6); QUILLMAR_BENCH_CORES (the cores the app's processes
// are held to, in taskset's list format; default: any); QUILLMAR_BENCH_BUSY (that many programs that keep a core busy
// run meanwhile, on those cores when they are set; default none); QUILLMAR_BENCH_VERBOSE=1 prints every burst. The
// caret is made transparent in the page for the run, so that its blinking does not count as drawing. Run through
// bench/typing_bench.sh (private display and network namespace) on a build with the benchmarks; the run never fails
// on the goal.
import { launchApp, sleep, waitUntil, pageUntil as until } from '../tests/e2e/lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api } from '../tests/e2e/lib/backend.mjs';
import { busyPrograms, holdToCores, loadAverage, spread, startRound } from './round_load.mjs';
import { startXInput, viewportOrigin } from './x_input.mjs';

const ROUNDS = Math.max(1, Number(process.env.QUILLMAR_BENCH_ROUNDS ?? 6));
const CORES = process.env.QUILLMAR_BENCH_CORES ?? '';
const BUSY = Math.max(0, Number(process.env.QUILLMAR_BENCH_BUSY ?? 0));
const VERBOSE = !!process.env.QUILLMAR_BENCH_VERBOSE;
const GOAL_MS = 50;
const KEY_MS = 20;
// Fifty characters each, the last one one that shows: a burst's end is when the screen shows it.
const SENTENCES = [
  'the quick brown fox jumps over the lazy dog at six',
  'a stitch in time saves nine when the seams are old',
  'she sells sea shells by the sea shore every summer',
  'every good boy deserves fudge and two cups of milk',
  'pack my box with five dozen liquor jugs right away',
];

// Watches a field in the page: the text it holds, when it first holds the whole burst, and the gaps between frames.
const WATCH = `
  const [css, expected] = arguments;
  const el = document.querySelector(css);
  if (!el) return 'no field ' + css;
  const now = () => performance.timeOrigin + performance.now();
  const text = () => ('value' in el ? el.value : el.innerText.replace(/\\u200B/g, '').replace(/\\n$/, ''));
  const w = (window.__typing = { shown: null, gaps: [], done: false, text });
  let last = now();
  const frame = () => {
    const t = now();
    w.gaps.push(t - last);
    last = t;
    if (!w.done) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  w.onInput = () => {
    if (w.shown || text() !== expected) return;
    // The page's own view of the frame that draws the text (a cross-check of the screen's): its callbacks run
    // before it is painted, a task queued there runs after.
    requestAnimationFrame(() => setTimeout(() => {
      if (!w.shown && text() === expected) w.shown = now();
    }, 0));
  };
  document.addEventListener('input', w.onInput, true);
  w.stop = () => {
    w.done = true;
    document.removeEventListener('input', w.onInput, true);
  };
  return 'ok';`;

const BARE_CSS = '#typing-bench-bare';
const ADD_BARE = `
  const t = document.createElement('textarea');
  t.id = 'typing-bench-bare';
  t.style.cssText = 'position:fixed;left:120px;top:80px;width:480px;height:120px;z-index:2147483647;font:14px sans-serif;background:#fff;color:#000;border:1px solid #888;visibility:hidden';
  // Inside an open dialog, which keeps the focus to itself.
  (document.querySelector('[role=dialog]') ?? document.body).appendChild(t);
  return true;`;
const SHOW_BARE = `document.getElementById('typing-bench-bare').style.visibility = arguments[0] ? 'visible' : 'hidden'; return true;`;
const REMOVE_BARE = `document.getElementById('typing-bench-bare')?.remove(); return true;`;
// The caret blinks on its own time: made transparent, it draws nothing the watch of a field could take for typing.
const NO_CARET = `
  const s = document.createElement('style');
  s.textContent = '*, *::before, *::after { caret-color: transparent !important; }';
  document.head.appendChild(s);
  return true;`;

/** The page's rectangle of the first element matching `css` (scrolled into view), in root coordinates. */
async function screenRect(app, origin, css) {
  const r = await app.execute(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     if (!el.closest('[role=dialog]') && getComputedStyle(el).position !== 'fixed') el.scrollIntoView({ block: 'nearest' });
     const r = el.getBoundingClientRect();
     return { x: r.left, y: r.top, width: r.width, height: r.height };`,
    css,
  );
  if (!r) throw new Error(`no ${css}`);
  return { ...r, x: r.x + origin.x, y: r.y + origin.y };
}

/** An X click in the middle of `rect` (root coordinates). */
async function clickIn(x, rect) {
  await x.move(rect.x + rect.width / 2, rect.y + rect.height / 2);
  return x.click();
}

/** How many characters of `b` `a` starts with. */
const commonPrefix = (a, b) => {
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  return i;
};

const EMPTY = `const el = document.querySelector(arguments[0]);
  return !!el && ('value' in el ? el.value : el.innerText.replace(/\\u200B/g, '').trim()) === '';`;

/**
 * Clicks the field `css` (an X click in its middle) and empties it as a user does (select all, delete), once more
 * when a loaded page let the keys come before the field had taken the focus.
 */
async function focusAndEmpty({ app, x, origin }, css) {
  await until(app, 'const el = document.querySelector(arguments[0]); return !!el && !el.disabled;', css, 30000, css);
  for (let attempt = 1; ; attempt++) {
    await clickIn(x, await screenRect(app, origin, css));
    await until(app, 'return document.activeElement === document.querySelector(arguments[0])', `${css} focused`, 10000, css);
    await x.key('ctrl+a');
    await x.key('BackSpace');
    try {
      await until(app, EMPTY, 'the field to empty', 10000, css);
      return;
    } catch (e) {
      if (attempt < 3) continue;
      const left = await app.execute(`const el = document.querySelector(arguments[0]);
        return JSON.stringify({ value: el.value, text: el.innerText, focus: document.activeElement?.outerHTML.slice(0, 120) })`, css);
      throw new Error(`${e.message}: ${css} holds ${left}`);
    }
  }
}

/** One burst into the field `css`, emptied first, while its rectangle on the screen is watched. */
async function burst(ctx, css, text) {
  const { app, x, origin, window } = ctx;
  await focusAndEmpty(ctx, css);
  const armed = await app.execute(WATCH, css, text);
  if (armed !== 'ok') throw new Error(armed);
  // Settled: the field drawn empty, nothing left of the click.
  await sleep(300);
  const rect = await screenRect(app, origin, css);
  await x.watch(window, rect);
  const last = await x.type(text, KEY_MS);
  let shown = null;
  try {
    shown = await until(app, 'return window.__typing.shown', 'the whole text in the field', 15000);
  } catch {
    /* some characters never came: counted below */
  }
  // At rest: whatever the field holds once the page has caught up.
  await sleep(400);
  const drawn = await x.drawn();
  const after = await app.execute(`const w = window.__typing; w.stop(); return { got: w.text(), gaps: w.gaps };`);
  const grown = await screenRect(app, origin, css);
  const during = after.gaps.slice(1);
  // The field looked as it does now before the last key was sent: that key drew nothing the watch could see.
  const unseen = drawn.at !== null && drawn.at < last.sent;
  return {
    // Drawn whole on the screen, from the last key; none when the page never held the whole text.
    delay: shown !== null && drawn.at !== null && !unseen ? drawn.at - last.sent : null,
    unseen,
    // The page's own mark of the frame that held it, on the same clock.
    page: shown !== null ? shown - last.sent : null,
    // How late the X server took the last key in (its stamp against the moment it was sent).
    serverLag: last.at === null ? null : last.at - last.sent,
    missing: text.length - commonPrefix(after.got, text),
    worstGap: during.length ? Math.max(...during) : 0,
    // A field that grew past the rectangle watched may have drawn its last characters outside it.
    outgrew: grown.y + grown.height > rect.y + rect.height + 1 || grown.x + grown.width > rect.x + rect.width + 1,
    looks: drawn.looks,
  };
}

const round = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, typeof v === 'number' ? Math.round(v) : v]));

/**
 * The rounds of one field against the bare text area in the same view: answers one entry a round with both bursts
 * and the load of the round.
 */
async function measureField(ctx, name, css) {
  const { app } = ctx;
  await app.execute(ADD_BARE);
  const rounds = [];
  try {
    for (let i = 0; i < ROUNDS; i++) {
      const text = SENTENCES[i % SENTENCES.length];
      const load = startRound();
      const run = async (bare) => {
        await app.execute(SHOW_BARE, bare);
        return burst(ctx, bare ? BARE_CSS : css, text);
      };
      const bareFirst = i % 2 === 0;
      const first = await run(bareFirst);
      const second = await run(!bareFirst);
      const entry = { bare: bareFirst ? first : second, app: bareFirst ? second : first, ...load.end() };
      rounds.push(entry);
      if (VERBOSE) {
        console.log(`    ${name} round ${i + 1}: bare ${JSON.stringify(round(entry.bare))}`);
        console.log(`    ${' '.repeat(name.length)}          app  ${JSON.stringify(round(entry.app))}; others ${entry.others.toFixed(2)} cores, load ${entry.load}`);
      }
    }
  } finally {
    await app.execute(REMOVE_BARE);
  }
  // The app's field emptied again, as it was.
  await focusAndEmpty(ctx, css);
  return rounds;
}

/** An X click on the first element matching `css` whose text holds `text`. */
async function clickOn(ctx, css, text = '') {
  const { app, x, origin } = ctx;
  const r = await app.execute(
    `const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes(arguments[1]));
     if (!el) return null;
     el.scrollIntoView({ block: 'center' });
     const r = el.getBoundingClientRect();
     return { x: r.left, y: r.top, width: r.width, height: r.height };`,
    css,
    text,
  );
  if (!r) throw new Error(`no ${css} with ${text}`);
  await clickIn(x, { ...r, x: r.x + origin.x, y: r.y + origin.y });
}

async function go(ctx, nav, ready) {
  await clickOn(ctx, `aside nav a[data-nav-id=${nav}]`);
  await until(ctx.app, `return !!document.querySelector(${JSON.stringify(ready)})`, ready, 30000);
  await sleep(500);
}

/** Selects the voice of that name on the Generate screen (a click on its card). */
const chooseVoice = (ctx, name) => clickOn(ctx, '[data-testid=profile-card]', name);

const GENERATE = '[data-testid=generate-box] textarea';
const TAGS = '[data-testid=generate-box] [data-testid=tag-editor]';

/** Every field: answers [name, rounds] pairs. */
async function runAll(ctx) {
  const { app } = ctx;
  const rows = [];
  await go(ctx, 'main', '[data-testid=history-row]');
  await chooseVoice(ctx, 'Ada');
  await until(app, `return !!document.querySelector(${JSON.stringify(GENERATE)})`, 'the plain generate box', 30000);
  rows.push(['generate box', await measureField(ctx, 'generate box', GENERATE)]);
  await chooseVoice(ctx, 'Tess');
  await until(app, `return !!document.querySelector(${JSON.stringify(TAGS)})`, 'the tag editor', 30000);
  rows.push(['generate box, tag editor', await measureField(ctx, 'tag editor', TAGS)]);
  await chooseVoice(ctx, 'Ada');
  await until(app, `return !!document.querySelector(${JSON.stringify(GENERATE)})`, 'the plain generate box', 30000);

  await go(ctx, 'stories', '[data-testid=story-row]');
  await clickOn(ctx, '[data-testid=story-row]');
  await until(app, 'return document.querySelectorAll("[data-testid=story-item-card]").length > 0', 'the story', 30000);
  await sleep(500);
  rows.push(["generate box, a story's text", await measureField(ctx, "a story's text", GENERATE)]);

  await go(ctx, 'main', '[data-testid=history-row]');
  await clickOn(ctx, 'button', 'Create Voice');
  await until(app, 'return !!document.querySelector("[data-testid=profile-dialog] #profile-name")', 'the voice dialog', 30000);
  await sleep(500);
  for (const [name, css] of [
    ['voice dialog: name', '#profile-name'],
    ['voice dialog: description', '#profile-description'],
    ['voice dialog: personality', '#profile-personality'],
    ['voice dialog: reference text', '#profile-reference-text'],
  ]) {
    rows.push([name, await measureField(ctx, name, css)]);
  }
  // Closed with Escape: the dialog keeps nothing worth a draft (every field was emptied).
  await ctx.x.key('Escape');
  await until(app, 'return !document.querySelector("[data-testid=profile-dialog]")', 'the dialog to close', 10000);
  return rows;
}

function printRows(rows) {
  const pad = (v, n) => String(v).padEnd(n);
  const num = (v, digits = 0) => (Number.isFinite(v) ? (v + 0).toFixed(digits).replace(/^-(0\.?0*)$/, '$1') : '-');
  const three = (s, digits = 0, width = 6) => [s.min, s.median, s.max].map((v) => num(v, digits).padStart(width)).join('');
  console.log(
    `\ndelay from the last key sent to the field drawn whole on the screen (ms), and the app's field against the bare text area in`,
  );
  console.log(`the same round (their ratio, and the app's less the bare one's delay); min, median and max over ${ROUNDS} rounds;`);
  console.log(`goal: the app's field drawn within ${GOAL_MS} ms and as soon as the bare one (under a frame apart, ratios of a few`);
  console.log('milliseconds say little)');
  console.log(
    `${pad('field', 30)}${pad('   bare min/med/max', 18)}${pad('    app min/med/max', 19)}${pad('   app/bare min/med/max', 24)}` +
      `${pad('  app-bare min/med/max', 23)}missing  worst gap  others' cores min/med/max  load`,
  );
  for (const [name, rounds] of rows) {
    const both = rounds.filter((r) => r.bare.delay !== null && r.app.delay !== null);
    const bare = spread(rounds.map((r) => r.bare.delay));
    const field = spread(rounds.map((r) => r.app.delay));
    const ratio = spread(both.map((r) => (r.bare.delay > 0 ? r.app.delay / r.bare.delay : null)));
    const apart = spread(both.map((r) => r.app.delay - r.bare.delay));
    const others = spread(rounds.map((r) => r.others));
    const loads = spread(rounds.map((r) => r.load));
    const bursts = rounds.flatMap((r) => [r.bare, r.app]);
    const unseen = bursts.filter((b) => b.unseen).length;
    const never = bursts.filter((b) => b.delay === null && !b.unseen).length;
    const missing = rounds.reduce((s, r) => s + r.app.missing, 0);
    const gap = Math.max(...rounds.map((r) => r.app.worstGap));
    const outgrew = rounds.some((r) => r.app.outgrew || r.bare.outgrew);
    const notes = [
      field.max > GOAL_MS || rounds.some((r) => r.app.delay === null) ? `over ${GOAL_MS} ms` : '',
      never ? `${never} bursts never drawn whole` : '',
      unseen ? `${unseen} bursts whose last key drew nothing the screen showed` : '',
      outgrew ? 'the field grew past the watched rectangle' : '',
    ].filter(Boolean);
    console.log(
      `${pad(name, 30)}${three(bare)}${three(field)} ${three(ratio, 2, 7)}  ${three(apart, 0, 7)}  ${String(missing).padStart(7)}` +
        `  ${num(gap).padStart(6)} ms  ${three(others, 2)}        ${num(loads.min, 1)}-${num(loads.max, 1)}` +
        `${notes.length ? `  (${notes.join('; ')})` : ''}`,
    );
  }
  const lags = rows.flatMap(([, rounds]) => rounds.flatMap((r) => [r.bare.serverLag, r.app.serverLag]));
  const pageVsScreen = rows.flatMap(([, rounds]) =>
    rounds.flatMap((r) => [r.bare, r.app].map((b) => (b.delay !== null && b.page !== null ? b.delay - b.page : null))),
  );
  const l = spread(lags);
  const p = spread(pageVsScreen);
  console.log(`the X server took the last key in ${num(l.min)}/${num(l.median)}/${num(l.max)} ms after it was sent (min/median/max);`);
  console.log(`the screen showed the text ${num(p.min)}/${num(p.median)}/${num(p.max)} ms after the page's own frame mark`);
}

async function seed() {
  // Ada speaks with the default engine, so choosing her again brings the plain text field back.
  const ada = (await api('/profiles', { name: 'Ada', language: 'en', default_engine: 'qwen' })).id;
  // A voice whose own engine speaks sound tags: choosing it turns the box's field into the tag editor.
  await api('/profiles', { name: 'Tess', language: 'en', default_engine: 'chatterbox_turbo' });
  const ids = [];
  for (let i = 0; i < 8; i++) {
    ids.push((await api('/generate', { profile_id: ada, text: `Line ${i + 1} of the history, for the typing benchmark.`, language: 'en' })).id);
  }
  await waitUntil(async () => (await Promise.all(ids.map((id) => api(`/history/${id}`)))).every((g) => g.status === 'completed'), {
    timeout: 120000,
    interval: 500,
    what: 'the generations',
  });
  const story = await api('/stories', { name: 'Typing story' });
  for (const id of ids.slice(0, 6)) await api(`/stories/${story.id}/items`, { generation_id: id });
}

const app = await launchApp();
const x = await startXInput();
let stopBusy = () => {};
try {
  await until(app, 'return !!document.querySelector("aside nav a[data-nav-id=main]")', 'the frame', 120000);
  await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
  await seed();
  await app.navigate('quillmar://localhost/');
  await until(app, 'return document.querySelectorAll("[data-testid=history-row]").length >= 8', 'the history', 60000);
  await app.execute(NO_CARET);
  const window = await app.windowId();
  const origin = await viewportOrigin(app, x, window);
  const cores = holdToCores(app.driver.pid, CORES);
  if (BUSY) stopBusy = busyPrograms(BUSY, CORES);
  console.log(
    `typing: ${ROUNDS} rounds per field, each a burst of 50 characters into a bare text area and one into the app's field, in turns;` +
      ` a key every ${KEY_MS} ms (XTest)`,
  );
  console.log(
    `${cores}; ${BUSY ? `${BUSY} busy programs${CORES ? ` on cores ${CORES}` : ''} meanwhile` : 'no busy programs of the benchmark\'s own'};` +
      ` the X server's clock ${x.clock.sameClock ? 'is the system\'s monotonic clock' : `is ${x.clock.offset} ms off the system's`}; load average at the start ${loadAverage()}`,
  );
  const rows = await runAll({ app, x, origin, window });
  printRows(rows);
  console.log(`load average at the end: ${loadAverage()}`);
} finally {
  stopBusy();
  await x.stop();
  await app.quit();
}
