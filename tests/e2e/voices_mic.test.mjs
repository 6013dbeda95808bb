// Recording a voice sample with the microphone in the real app: the private PulseAudio server's default source
// is a source over the monitor of a null sink that plays an espeak-ng sentence over and over. The page records 3 s
// through the profile dialog, the backend transcribes the take, and the stored sample is a WAV of the length the
// app recorded. The shell opens the microphone at the click; the 3 s are counted from the moment the dialog shows the
// take running. On a loaded machine the stop may come much later than asked: the stored length is held to the times
// the page saw (the take running, the stop clicked, the take handed back), never to the wall clock.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cannotRun, launchApp, noSoundServer, pageUntil, resizeWindow, sleep, waitUntil } from './lib/app.mjs';
import { has, speakIntoMicrophone } from './lib/desktop.mjs';
import { TOAST_GEOMETRY } from './lib/toast_geometry.mjs';

const SENTENCE = 'we are going to the park';
// The smallest window and the default one.
const SIZES = [
  [800, 600],
  [1200, 800],
];

const skip =
  cannotRun() ?? noSoundServer() ?? (!has('espeak-ng') || !has('paplay') ? 'espeak-ng or paplay is missing' : false);

let app;
let silence;
let dir;

// Clicks the first visible button whose text is `text` (inside `scope` when given).
const CLICK = `const [text, scope, done] = arguments;
  const root = scope ? document.querySelector(scope) : document;
  const button = [...(root?.querySelectorAll('button, [role=tab], [role=radio]') ?? [])].find((b) => b.textContent.trim() === text);
  if (button) button.click();
  done(!!button);`;

const click = (text, scope = null) => app.executeAsync(CLICK, text, scope);

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'qm-mic-'));
  silence = speakIntoMicrophone('qm_mic', SENTENCE, dir);
  app = await launchApp({ env: { QUILLMAR_REAL_CAPTURE_DEVICES: '1' } });
});

after(async () => {
  if (skip) return;
  await app?.quit().catch(() => {});
  silence?.();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a 3 s microphone take becomes a WAV sample of that length whose words the backend recognises', { skip, timeout: 240_000 }, async (t) => {
  await waitUntil(() => click('Create Voice'), { timeout: 120_000, interval: 500, what: 'the main page' });
  await waitUntil(() => app.execute(`return !!document.querySelector('[data-testid=profile-dialog]')`), { timeout: 20_000, what: 'the dialog' });
  // Timed inside the page: the click on Start Recording, the moment the dialog shows the take running, the click on
  // Stop Recording 3 s (or, on a loaded machine, more) after that, and the moment the finished take shows.
  const timing = await app.executeAsync(
    `const done = arguments[0];
     const button = (text) => [...document.querySelectorAll('[data-testid=profile-dialog] button')].find((b) => b.textContent.trim() === text);
     const start = button('Start Recording');
     if (!start) return done(null);
     const clicked = performance.now();
     start.click();
     const finished = (shown, stopped) => {
       if (document.querySelector('[data-testid=sample-finished]')) {
         const back = performance.now();
         done({ shown: (stopped - shown) / 1000, stopped: (stopped - clicked) / 1000, finished: (back - clicked) / 1000 });
       } else if (performance.now() > stopped + 20000) done({ shown: (stopped - shown) / 1000, stopped: (stopped - clicked) / 1000, finished: null });
       else setTimeout(() => finished(shown, stopped), 10);
     };
     const wait = () => {
       if (button('Stop Recording')) {
         const shown = performance.now();
         setTimeout(() => {
           button('Stop Recording')?.click();
           finished(shown, performance.now());
         }, 3000);
       } else if (performance.now() > clicked + 20000) done(null);
       else setTimeout(wait, 10);
     };
     wait();`,
  );
  const state = () =>
    app.execute(`return [typeof MediaRecorder, document.querySelector('[data-testid=profile-dialog]')?.innerText, [...document.querySelectorAll('li[role=status], [data-state=open]')].map((e) => e.innerText).join(' | ')].join(' // ')`);
  assert.ok(timing, `the take was running: ${await state()}`);
  assert.ok(timing.finished !== null, `the take came back: ${await state()}`);
  const finished = await waitUntil(
    () => app.execute(`return document.querySelector('[data-testid=sample-finished]')?.textContent ?? null`),
    { timeout: 20_000, what: 'the finished take' },
  );
  assert.match(finished, /Recording complete/);
  assert.match(finished, /recording-\d+\.wav/, 'the take was converted to WAV and named so');

  await click('Transcribe', '[data-testid=profile-dialog]');
  const heard = await waitUntil(
    () => app.execute(`return document.querySelector('#profile-reference-text')?.value || null`),
    { timeout: 60_000, interval: 250, what: 'the transcription' },
  );
  const words = SENTENCE.split(' ').filter((w) => heard.toLowerCase().includes(w));
  t.diagnostic(`heard "${heard}" (${words.length} of the sentence's words)`);
  assert.ok(words.length >= 3, `recognised "${heard}"`);

  await app.executeAsync(
    `const done = arguments[0];
     const input = document.querySelector('#profile-name');
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
     set.call(input, 'Microphone voice');
     input.dispatchEvent(new Event('input', { bubbles: true }));
     done(true);`,
  );
  await click('Create Profile', '[data-testid=profile-dialog]');
  await waitUntil(() => app.execute(`return !document.querySelector('[data-testid=profile-dialog]')`), {
    timeout: 30_000,
    what: 'the dialog to close after saving',
  });

  const sample = await app.executeAsync(`const done = arguments[0];
    (async () => {
      const stored = JSON.parse(localStorage.getItem('quillmar-server') || 'null');
      const base = (stored?.state?.serverUrl || 'http://127.0.0.1:17493').replace(/\\/$/, '');
      const profiles = await (await fetch(base + '/profiles')).json();
      const profile = profiles.find((p) => p.name === 'Microphone voice');
      const [first] = await (await fetch(base + '/profiles/' + profile.id + '/samples')).json();
      const bytes = new Uint8Array(await (await fetch(base + '/samples/' + first.id)).arrayBuffer());
      const v = new DataView(bytes.buffer);
      const tag = (at) => String.fromCharCode(...bytes.slice(at, at + 4));
      done({ riff: tag(0), wave: tag(8), channels: v.getUint16(22, true), rate: v.getUint32(24, true),
             bits: v.getUint16(34, true), dataBytes: bytes.length - 44, text: first.reference_text });
    })().catch((e) => done({ error: String(e) }));`);
  assert.equal(sample.error, undefined);
  assert.equal(sample.riff + sample.wave, 'RIFFWAVE');
  assert.equal(sample.bits, 16);
  const seconds = sample.dataBytes / (sample.rate * sample.channels * 2);
  t.diagnostic(
    `shown running ${timing.shown.toFixed(2)} s; stop clicked ${timing.stopped.toFixed(2)} s and the take back ${timing.finished.toFixed(2)} s after the click on Start; stored ${seconds.toFixed(2)} s`,
  );
  // The take holds everything from the moment it shows as running up to the click on Stop (lost blocks or a dropped
  // tail make it shorter), so at least the 3 s asked for. It holds nothing from before the click on Start, nor from
  // after the shell handed it back, which the page shows as the finished take: however late a loaded machine makes
  // the stop, the take is no longer than that (the device's last block aside).
  assert.ok(timing.shown >= 3, `stopped ${timing.shown.toFixed(2)} s after the take showed running`);
  assert.ok(seconds > timing.shown - 0.15, `stored ${seconds.toFixed(2)} s, shown running for ${timing.shown.toFixed(2)} s`);
  assert.ok(seconds < timing.finished + 0.1, `stored ${seconds.toFixed(2)} s, handed back ${timing.finished.toFixed(2)} s after the click on Start`);
  assert.equal(sample.text, heard);
});

// Runs in the page. With `before` true, ahead of a toast: marks the enabled controls the open dialog shows. Else,
// while the toast shows: whatever of its place is wrong, as readable lines: the toast over a control of the dialog,
// or a control it showed before covered by something else now (the room a toast takes must not hide the dialog's
// controls under it), or the toast not whole in the window.
const DIALOG_TOAST_CHECK = `
const [before] = arguments;
const vw = innerWidth, vh = innerHeight;
const problems = [];
const dialog = document.querySelector('[data-testid=profile-dialog]');
if (!dialog) return ['no dialog is open'];
const toaster = document.querySelector('[data-testid=toaster]');
const toast = toaster?.querySelector('li[data-state=open]');
if (!before && !toast) return ['no toast shows'];
const t = toast?.getBoundingClientRect();
${TOAST_GEOMETRY}
const name = (el) => ((el.labels?.[0]?.textContent || el.getAttribute('aria-label') || el.textContent || el.id || el.tagName).trim().replace(/\\s+/g, ' ').slice(0, 40));
if (!before && (t.left < -0.5 || t.top < -0.5 || t.right > vw + 0.5 || t.bottom > vh + 0.5)) problems.push('the toast (' + at(t) + ') is not whole in the window');
const controls = dialog.querySelectorAll('button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=radio], [role=tab], [role=combobox]');
for (const el of controls) {
  if (el.disabled || el.getAttribute('aria-disabled') === 'true' || el.closest('[aria-hidden=true], .sr-only')) continue;
  const part = visible(el);
  if (!part) continue;
  const x = (part.left + part.right) / 2, y = (part.top + part.bottom) / 2;
  const under = document.elementsFromPoint(x, y).find((e) => !toaster?.contains(e));
  const shown = !!under && (el.contains(under) || under.contains(el));
  if (before) {
    if (shown) el.dataset.fitShown = '';
    continue;
  }
  const wasShown = 'fitShown' in el.dataset;
  delete el.dataset.fitShown;
  if (!shown) {
    if (wasShown && under) problems.push(name(el) + ': covered by ' + under.tagName.toLowerCase() + ' once the toast shows');
    continue;
  }
  if (over(part, t)) problems.push('the toast (' + at(t) + ') lies over ' + name(el) + ' (' + at(part) + ')');
}
if (!before) for (const el of document.querySelectorAll('[data-fit-shown]')) delete el.dataset.fitShown;
return problems;
`;

test("after a take the dialog's toast says what happened, and lies over none of the dialog's controls", { skip, timeout: 240_000 }, async (t) => {
  await waitUntil(() => click('Create Voice'), { timeout: 120_000, interval: 500, what: 'the main page' });
  await pageUntil(app, `return !!document.querySelector('[data-testid=profile-dialog]')`, 'the dialog');
  try {
    for (const size of SIZES) {
      await resizeWindow(app, size);
      const at = size.join('x');
      await app.execute('window.__quillmarAutomation.dismissToasts()');
      await pageUntil(app, `return !document.querySelector('[data-testid=toaster] li[data-state=open]')`, 'no toast');
      // A finished take from before goes first.
      await click('Record Again', '[data-testid=profile-dialog]');
      assert.ok(await waitUntil(() => click('Start Recording', '[data-testid=profile-dialog]'), { timeout: 20_000, what: `Start Recording at ${at}` }));
      await pageUntil(app, `return [...document.querySelectorAll('[data-testid=profile-dialog] button')].some((b) => b.textContent.trim() === 'Stop Recording')`, `the take running at ${at}`);
      await sleep(1000);
      assert.deepEqual(await app.execute(DIALOG_TOAST_CHECK, true), [], `the dialog at ${at} before the toast`);
      await click('Stop Recording', '[data-testid=profile-dialog]');
      const toast = await pageUntil(
        app,
        `const t = document.querySelector('[data-testid=toaster] li[data-state=open]');
         return t && !t.getAnimations().some((a) => a.playState === 'running') && t.innerText;`,
        `the toast after the take at ${at}`,
        20_000,
      );
      await app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 200)));');
      const problems = await app.execute(DIALOG_TOAST_CHECK, false);
      t.diagnostic(`${at}: "${toast.replace(/\s+/g, ' ')}"`);
      assert.deepEqual(problems, [], `the toast at ${at}`);

      // What the toast says is what happened: the take is ready, and its words are still to be given; the field and
      // the button it names are there, and nothing fills the field by itself.
      assert.match(toast, /^Recording complete\n/);
      assert.doesNotMatch(toast, /transcribing/i);
      assert.match(toast, /Reference Text/);
      assert.match(toast, /Transcribe/);
      await sleep(2000);
      const after = await app.execute(`const dialog = document.querySelector('[data-testid=profile-dialog]');
        return { text: document.querySelector('#profile-reference-text')?.value ?? null,
                 label: [...dialog.querySelectorAll('label')].some((l) => l.textContent.trim() === 'Reference Text'),
                 transcribe: [...dialog.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Transcribe' && !b.disabled) };`);
      assert.deepEqual(after, { text: '', label: true, transcribe: true }, `the dialog at ${at} after the take`);
    }
    // The toast gone, the dialog is as it was: no room kept.
    await app.execute('window.__quillmarAutomation.dismissToasts()');
    await pageUntil(app, `const d = document.querySelector('[data-testid=profile-dialog]'); return !document.querySelector('[data-testid=toaster] li[data-state=open]') && d && !d.style.maxHeight && !d.style.top`, 'the dialog given back its room');
  } finally {
    await resizeWindow(app, [1200, 800]).catch(() => {});
  }
});
