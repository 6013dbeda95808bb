// Typing in the real app: bursts of 50 characters, one key every 20 ms, sent as X key events (XTest, through
// xdotool) into the focused field, as a keyboard types them. For each burst the delay from the last key to the
// first frame drawn with all 50 characters in the field is printed, for the generate box (on the Generate screen,
// in its tag editor, and over a story on the Stories screen) and the voice dialog's fields, each against a bare
// text area laid over the same screen (no handler of the app's own on it). Also printed: characters the field
// lacks once the burst is drawn whole or 15 s after its last key ("missing"; a burst not drawn whole by then shows
// as "never"), and the longest gap between two frames while the burst was typed.
//
// The run is repeated with the app's processes held to two cores, and with two busy programs on those cores.
// QUILLMAR_BENCH_BURSTS sets the bursts per field (default 5); QUILLMAR_BENCH_MODES picks among "all", "2 cores"
// and "2 busy cores" (comma separated, default all three); QUILLMAR_BENCH_VERBOSE=1 prints every burst. Run through
// bench/typing_bench.sh (private display and network namespace); the run never fails on the goal.
import { execFileSync, spawn } from 'node:child_process';
import { cpus } from 'node:os';

import { launchApp, sleep, waitUntil, pageUntil as until } from '../tests/e2e/lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api } from '../tests/e2e/lib/backend.mjs';
import { childrenOf } from '../tests/e2e/lib/proc.mjs';

const BURSTS = Math.max(1, Number(process.env.QUILLMAR_BENCH_BURSTS ?? 5));
const VERBOSE = !!process.env.QUILLMAR_BENCH_VERBOSE;
const MODES = (process.env.QUILLMAR_BENCH_MODES ?? 'all,2 cores,2 busy cores').split(',').map((m) => m.trim());
const GOAL_MS = 50;
const KEY_MS = 20;
const SENTENCES = [
  'the quick brown fox jumps over the lazy dog again ',
  'a stitch in time saves nine when the seams are old',
  'she sells sea shells by the sea shore every summer',
  'every good boy deserves fudge and a glass of milk ',
  'pack my box with five dozen liquor jugs right now ',
];
const now = () => performance.timeOrigin + performance.now();

// Watches a field in the page: each key's arrival, and the first frame drawn once the field holds the whole text.
const WATCH = `
  const [css, expected] = arguments;
  const el = document.querySelector(css);
  if (!el) return 'no field ' + css;
  const now = () => performance.timeOrigin + performance.now();
  const text = () => ('value' in el ? el.value : el.innerText.replace(/\\u200B/g, '').replace(/\\n$/, ''));
  const w = (window.__typing = { keys: [], shown: null, gaps: [], done: false, text });
  let last = now();
  const frame = () => {
    const t = now();
    w.gaps.push(t - last);
    last = t;
    if (!w.done) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  // Each key's arrival in the page and the moment it was typed (the event's own time stamp, taken where the
  // window received the key; it may run on another clock, which the quickest key of the burst calibrates).
  w.onKey = (e) => w.keys.push([now(), e.timeStamp]);
  w.onInput = () => {
    if (w.shown || text() !== expected) return;
    // The frame that draws the text: its callbacks run before it is painted, a task queued there runs after.
    requestAnimationFrame(() => setTimeout(() => {
      if (!w.shown && text() === expected) w.shown = now();
    }, 0));
  };
  document.addEventListener('keydown', w.onKey, true);
  document.addEventListener('input', w.onInput, true);
  w.stop = () => {
    w.done = true;
    document.removeEventListener('keydown', w.onKey, true);
    document.removeEventListener('input', w.onInput, true);
  };
  return 'ok';`;

const BARE_CSS = '#typing-bench-bare';
const ADD_BARE = `
  const t = document.createElement('textarea');
  t.id = 'typing-bench-bare';
  t.style.cssText = 'position:fixed;left:120px;top:80px;width:480px;height:120px;z-index:2147483647;font:14px sans-serif;background:#fff;color:#000;border:1px solid #888';
  // Inside an open dialog, which keeps the focus to itself.
  (document.querySelector('[role=dialog]') ?? document.body).appendChild(t);
  return true;`;
const REMOVE_BARE = `document.getElementById('typing-bench-bare')?.remove(); return true;`;

/** The main window's X id, for XTest input (the driver's own clicks do not move the X focus). */
async function mainWindow(app) {
  const id = await app.windowId();
  execFileSync('xdotool', ['windowactivate', '--sync', id], { timeout: 5000, stdio: 'ignore' });
  return id;
}

/** Types one burst into the focused field; answers when xdotool ended, one delay after the last press. */
function typeBurst(text) {
  // xdotool presses a key, waits half the delay, releases it, waits the other half.
  execFileSync('xdotool', ['type', '--delay', String(KEY_MS), '--', text], { stdio: 'ignore' });
  return now() - KEY_MS;
}

/**
 * When the last key was typed, on the page's clock: its time stamp, moved by the offset that makes the key that
 * reached the page soonest arrive at once (the page idles before each burst, so its first key meets no queue).
 */
function lastKeyTyped(keys) {
  const offset = Math.min(...keys.map(([arrived, stamp]) => arrived - stamp));
  return keys.at(-1)[1] + offset;
}

/** Empties the focused field as a user does (select all, delete) and waits until the page has caught up. */
async function emptyField(app, css) {
  execFileSync('xdotool', ['key', '--delay', '30', 'ctrl+a', 'BackSpace'], { stdio: 'ignore' });
  await until(
    app,
    `const el = document.querySelector(arguments[0]);
     return el && ('value' in el ? el.value : el.innerText.replace(/\\u200B/g, '').trim()) === '';`,
    'the field to empty',
    30000,
    css,
  );
}

/** One burst into the field `css` (already focused); answers its figures. */
async function burst(app, css, text) {
  const armed = await app.execute(WATCH, css, text);
  if (armed !== 'ok') throw new Error(armed);
  await sleep(300);
  const ended = typeBurst(text);
  let shown = null;
  try {
    shown = await until(app, 'return window.__typing.shown', 'the whole text in the field', 15000);
  } catch {
    /* some characters never came: counted below */
  }
  // At rest: whatever the field holds once the page has caught up.
  await sleep(400);
  const after = await app.execute(
    `const w = window.__typing; w.stop(); return { got: w.text(), keys: w.keys, gaps: w.gaps };`,
  );
  const missing = text.length - commonPrefix(after.got, text);
  const during = after.gaps.slice(1);
  const lastKey = after.keys.length ? lastKeyTyped(after.keys) : ended;
  return {
    delay: shown === null ? null : shown - lastKey,
    lastKeyArrived: after.keys.length ? after.keys.at(-1)[0] - lastKey : null,
    // The same delay measured from xdotool's end instead (its own exit adds to it under load).
    delayByTool: shown === null ? null : shown - ended,
    missing,
    worstGap: during.length ? Math.max(...during) : 0,
  };
}

/** How many characters of `b` `a` starts with. */
const commonPrefix = (a, b) => {
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  return i;
};

/** Clicks a field (a real pointer press, as a user focuses it) and waits for it to have the focus. */
async function focusField(app, css) {
  await until(app, 'const el = document.querySelector(arguments[0]); return !!el && !el.disabled;', css, 30000, css);
  await app.click(await app.findElement(css));
  await until(app, 'return document.activeElement === document.querySelector(arguments[0])', `${css} focused`, 10000, css);
}

/** Bursts into one field; answers the list of burst figures. */
async function measureField(app, css, { clear = true } = {}) {
  const out = [];
  for (let i = 0; i < BURSTS; i++) {
    await focusField(app, css);
    if (clear) await emptyField(app, css);
    out.push(await burst(app, css, SENTENCES[i % SENTENCES.length].slice(0, 50)));
    if (VERBOSE) console.log(`    ${css} burst ${i + 1}: ${JSON.stringify(round(out.at(-1)))}`);
  }
  if (clear) await emptyField(app, css);
  return out;
}

const round = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, typeof v === 'number' ? Math.round(v) : v]));

async function bare(app) {
  await app.execute(ADD_BARE);
  try {
    const out = [];
    for (let i = 0; i < BURSTS; i++) {
      await app.execute(`const t = document.querySelector(arguments[0]); t.value = ''; t.focus(); return true`, BARE_CSS);
      out.push(await burst(app, BARE_CSS, SENTENCES[i % SENTENCES.length].slice(0, 50)));
      if (VERBOSE) console.log(`    bare burst ${i + 1}: ${JSON.stringify(round(out.at(-1)))}`);
    }
    return out;
  } finally {
    await app.execute(REMOVE_BARE);
  }
}

async function go(app, nav, ready) {
  await app.click(await app.findElement(`aside nav a[data-nav-id=${nav}]`));
  await until(app, `return !!document.querySelector(${JSON.stringify(ready)})`, ready, 30000);
  await sleep(500);
}

/** Clicks the first element matching `css` whose text holds `text` (a real pointer press). */
async function clickOn(app, css, text) {
  const at = await app.execute(
    `const all = [...document.querySelectorAll(arguments[0])];
     const i = all.findIndex((e) => e.textContent.includes(arguments[1]));
     if (i >= 0) all[i].scrollIntoView({ block: 'center' });
     return i;`,
    css,
    text,
  );
  if (at < 0) throw new Error(`no ${css} with ${text}`);
  const found = await app.request('POST', app.session('/elements'), { using: 'css selector', value: css });
  await app.click(Object.values(found[at])[0]);
}

/** Selects the voice of that name on the Generate screen (a click on its card). */
const chooseVoice = (app, name) => clickOn(app, '[data-testid=profile-card]', name);

const GENERATE = '[data-testid=generate-box] textarea';
const TAGS = '[data-testid=generate-box] [data-testid=tag-editor]';

/** Every field of one run: answers [name, figures] pairs, each field after the bare text area on its screen. */
async function runAll(app) {
  const rows = [];
  await go(app, 'main', '[data-testid=history-row]');
  await chooseVoice(app, 'Ada');
  await until(app, `return !!document.querySelector(${JSON.stringify(GENERATE)})`, 'the plain generate box', 30000);
  rows.push(['bare text area, Generate screen', await bare(app)]);
  rows.push(['generate box', await measureField(app, GENERATE)]);
  await chooseVoice(app, 'Tess');
  await until(app, `return !!document.querySelector(${JSON.stringify(TAGS)})`, 'the tag editor', 30000);
  rows.push(['generate box, tag editor', await measureField(app, TAGS)]);
  await chooseVoice(app, 'Ada');
  await until(app, `return !!document.querySelector(${JSON.stringify(GENERATE)})`, 'the plain generate box', 30000);

  await go(app, 'stories', '[data-testid=story-row]');
  await app.click(await app.findElement('[data-testid=story-row]'));
  await until(app, 'return document.querySelectorAll("[data-testid=story-item-card]").length > 0', 'the story', 30000);
  await sleep(500);
  rows.push(['bare text area, Stories screen', await bare(app)]);
  rows.push(["generate box, a story's text", await measureField(app, GENERATE)]);

  await go(app, 'main', '[data-testid=history-row]');
  await clickOn(app, 'button', 'Create Voice');
  await until(app, 'return !!document.querySelector("[data-testid=profile-dialog] #profile-name")', 'the voice dialog', 30000);
  await sleep(500);
  rows.push(['bare text area, voice dialog', await bare(app)]);
  for (const [name, css] of [
    ['voice dialog: name', '#profile-name'],
    ['voice dialog: description', '#profile-description'],
    ['voice dialog: personality', '#profile-personality'],
    ['voice dialog: reference text', '#profile-reference-text'],
  ]) {
    rows.push([name, await measureField(app, css)]);
  }
  // Closed with Escape: the dialog keeps nothing worth a draft (every field was emptied).
  execFileSync('xdotool', ['key', 'Escape'], { stdio: 'ignore' });
  await until(app, 'return !document.querySelector("[data-testid=profile-dialog]")', 'the dialog to close', 10000);
  return rows;
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => (xs.length ? sorted(xs)[Math.floor((xs.length - 1) / 2)] : NaN);

function printRows(mode, rows) {
  const pad = (v, n) => String(v).padEnd(n);
  const ms = (v) => (v === null || Number.isNaN(v) ? '-' : `${Math.round(v)}`).padStart(7);
  console.log(`\n${mode}: delay from the last key to all 50 characters drawn (ms), ${BURSTS} bursts each`);
  console.log(`${pad('field', 34)}${['median', 'min', 'max'].map((h) => h.padStart(7)).join('')}   each burst${' '.repeat(23)}missing  worst frame gap`);
  let baseline = null;
  for (const [name, figures] of rows) {
    const delays = figures.map((f) => f.delay).filter((d) => d !== null);
    const m = median(delays);
    if (name.startsWith('bare')) baseline = m;
    const each = figures.map((f) => (f.delay === null ? 'never' : Math.round(f.delay))).join(' ');
    const missing = figures.reduce((s, f) => s + f.missing, 0);
    const gap = Math.round(Math.max(...figures.map((f) => f.worstGap)));
    const versus = !name.startsWith('bare') && Number.isFinite(baseline) ? ` (bare ${Math.round(baseline)})` : '';
    const over = delays.length < figures.length || delays.some((d) => d > GOAL_MS) ? ` over ${GOAL_MS} ms` : '';
    console.log(
      `${pad(name, 34)}${ms(m)}${ms(delays.length ? sorted(delays)[0] : NaN)}${ms(delays.length ? sorted(delays).at(-1) : NaN)}` +
        `   ${pad(each, 36)} ${String(missing).padStart(7)}  ${String(gap).padStart(6)} ms${versus}${over}`,
    );
  }
}

// ---- holding the app to two cores, and loading them ----
function tree(root) {
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const c of childrenOf(out[i])) if (c.state !== 'Z') out.push(c.pid);
  return out;
}
function pin(app, cpuList) {
  for (const pid of tree(app.driver.pid)) {
    try {
      execFileSync('taskset', ['-a', '-p', '-c', cpuList, String(pid)], { stdio: 'ignore' });
    } catch {
      /* gone meanwhile */
    }
  }
}
function spinners(cores) {
  return cores.map((c) => spawn('taskset', ['-c', String(c), process.execPath, '-e', 'for (;;) {}'], { stdio: 'ignore' }));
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
const busy = [];
try {
  await until(app, 'return !!document.querySelector("aside nav a[data-nav-id=main]")', 'the frame', 120000);
  await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
  await seed();
  await app.navigate('quillmar://localhost/');
  await until(app, 'return document.querySelectorAll("[data-testid=history-row]").length >= 8', 'the history', 60000);
  await mainWindow(app);
  const all = `0-${cpus().length - 1}`;
  console.log(
    `typing: ${BURSTS} bursts of 50 characters per field, a key every ${KEY_MS} ms (XTest); goal: drawn within ${GOAL_MS} ms of the last key`,
  );
  for (const mode of MODES) {
    if (mode === '2 cores' || mode === '2 busy cores') pin(app, '0,1');
    else pin(app, all);
    if (mode === '2 busy cores') busy.push(...spinners([0, 1]));
    await sleep(1000);
    printRows(mode === 'all' ? `all ${cpus().length} cores` : mode === '2 cores' ? 'held to 2 cores' : 'held to 2 cores, both busy with another program', await runAll(app));
    for (const p of busy.splice(0)) p.kill('SIGKILL');
  }
  console.log(`\nload average at the end: ${execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).trim()}`);
} finally {
  for (const p of busy) p.kill('SIGKILL');
  await app.quit();
}
