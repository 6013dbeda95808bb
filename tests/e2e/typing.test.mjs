// Typing into the generate box in the real app, with keys and clicks given as X events (XTest, through xdotool)
// the way a keyboard and a mouse give them, and the page kept busy by a script of the test's own meanwhile so
// that they queue: every character ends up in the field, in order, and a click in the middle of the typing (into
// the field, or on Generate) loses nothing. What the field holds is asserted, never how soon. Run inside a private network
// namespace (scripts/test.sh) so the backend's fixed port is free.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';

import { cannotRun, launchApp, sleep, waitUntil, pageUntil as until } from './lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api, serverBinary } from './lib/backend.mjs';

const skip = cannotRun() ?? (existsSync(serverBinary) ? null : `no backend binary at ${serverBinary}`) ?? false;
const FIELD = '[data-testid=generate-box] textarea';
const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8', timeout: 30000 });

/**
 * Keeps the page's main thread busy for `ms` (35 ms of every 40), ending by itself: WebDriver waits while the
 * page is busy, so nothing asks the page anything until it has ended.
 */
const busyFor = (app, ms) =>
  app.execute(
    `const end = performance.now() + arguments[0];
     const busy = setInterval(() => {
       const until = performance.now() + 35;
       while (performance.now() < until);
       if (performance.now() > end) clearInterval(busy);
     }, 40);
     return true;`,
    ms,
  );

/**
 * The field's text once `done` says the page has caught up with the keys, else what it holds after a minute (a
 * loaded machine may take long; a key that never comes is what the test catches).
 */
async function fieldText(app, done) {
  let text = null;
  await waitUntil(
    async () => {
      text = await app.execute(`return document.querySelector(arguments[0]).value`, FIELD).catch(() => text);
      return done(text);
    },
    { timeout: 60000, interval: 250, what: 'the keys' },
  ).catch(() => {});
  return text;
}

test('typing into the generate box keeps every character, with a click in the middle', { skip }, async () => {
  const app = await launchApp();
  try {
    await until(app, 'return !!document.querySelector("aside nav a[data-nav-id=main]")', 'the frame', 120000);
    await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
    await api('/profiles', { name: 'Ada', language: 'en' });
    await app.navigate('quillmar://localhost/');
    await until(app, `const f = document.querySelector(arguments[0]); return !!f && !f.disabled`, 'the generate box', 60000, FIELD);
    const win = await app.windowId();
    xdotool('windowactivate', '--sync', win);
    await app.click(await app.findElement(FIELD));
    await until(app, `return document.activeElement === document.querySelector(arguments[0])`, 'the field focused', 10000, FIELD);
    await until(app, `return document.querySelector('[data-testid=generate-box]').dataset.expanded === 'true'`, 'the box open');
    await sleep(500);

    const typed = 'every key typed before the click, ';
    const typedAfter = 'and every key typed after it.';
    const generations = async () => (await api('/history?limit=50')).items.map((g) => g.text);
    // A click into the field past the end of its text, or on Generate: the text sent and the text left in the
    // field hold every key between them, in order, each once.
    const clicks = [
      ['into the field', FIELD, (r) => [r.right - 24, r.bottom - 12]],
      ['on Generate', '[data-testid=generate-box] button[type=submit]', (r) => [(r.left + r.right) / 2, (r.top + r.bottom) / 2]],
    ];
    for (const [target, css, spot] of clicks) {
      for (const [when, busy] of [['while the page is idle', 0], ['while the page is busy', 4000]]) {
        xdotool('key', 'ctrl+a', 'BackSpace');
        await until(app, `return document.querySelector(arguments[0]).value === ''`, 'the field empty', 10000, FIELD);
        const [x, y] = spot(
          await app.execute(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return r.toJSON()`, css),
        );
        const before = await generations();
        if (busy) await busyFor(app, busy);
        xdotool('type', '--delay', 20, typed);
        xdotool('mousemove', '--window', win, Math.round(x), Math.round(y));
        xdotool('click', 1);
        xdotool('type', '--delay', 20, typedAfter);
        // Caught up once the last key is in: the field then ends with it.
        const left = await fieldText(app, (text) => typeof text === 'string' && text.endsWith('after it.'));
        const after = await generations();
        const made = after.slice(0, after.length - before.length);
        assert.ok(made.length <= 1, `one generation at most for a click ${target} ${when}: ${JSON.stringify(made)}`);
        assert.equal((made[0] ?? '') + left, typed + typedAfter, `what was sent and what the field holds, a click ${target} ${when}`);
        assert.ok(
          await app.execute(`return document.activeElement === document.querySelector(arguments[0])`, FIELD),
          `the field keeps the focus after a click ${target} ${when}`,
        );
      }
    }
  } finally {
    await app.quit();
  }
});
