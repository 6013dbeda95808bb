// Recording a voice sample with the microphone in the real app: the private PulseAudio server's default source
// is a source over the monitor of a null sink that plays an espeak-ng sentence over and over. The page records 3 s
// through the profile dialog, the backend transcribes the take, and the stored sample is a WAV of about that length.
// The shell opens the microphone at the click; the 3 s are counted from the moment the dialog shows the take running.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cannotRun, launchApp, noSoundServer, sleep, waitUntil } from './lib/app.mjs';
import { has, speakIntoMicrophone } from './lib/desktop.mjs';

const SENTENCE = 'we are going to the park';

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
  // Timed inside the page: the click on Start Recording, the moment the dialog shows the take running, and the
  // click on Stop Recording 3 s after that.
  const timing = await app.executeAsync(
    `const done = arguments[0];
     const button = (text) => [...document.querySelectorAll('[data-testid=profile-dialog] button')].find((b) => b.textContent.trim() === text);
     const start = button('Start Recording');
     if (!start) return done(null);
     const clicked = performance.now();
     start.click();
     const wait = () => {
       if (button('Stop Recording')) {
         const shown = performance.now();
         setTimeout(() => {
           button('Stop Recording')?.click();
           const stopped = performance.now();
           done({ shown: (stopped - shown) / 1000, clicked: (stopped - clicked) / 1000 });
         }, 3000);
       } else if (performance.now() > clicked + 20000) done(null);
       else setTimeout(wait, 10);
     };
     wait();`,
  );
  const state = () =>
    app.execute(`return [typeof MediaRecorder, document.querySelector('[data-testid=profile-dialog]')?.innerText, [...document.querySelectorAll('li[role=status], [data-state=open]')].map((e) => e.innerText).join(' | ')].join(' // ')`);
  assert.ok(timing, `the take was running: ${await state()}`);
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
  t.diagnostic(`${timing.shown.toFixed(2)} s shown running, ${timing.clicked.toFixed(2)} s since the click on Start; stored ${seconds.toFixed(2)} s`);
  // The take holds everything from the moment it shows as running up to the stop (lost blocks or a dropped tail
  // make it shorter), and nothing from before the click that started it. Past the stop it holds only the way of the
  // stop to the shell and the few tens of milliseconds the shell keeps after it.
  assert.ok(seconds > timing.shown - 0.15, `stored ${seconds.toFixed(2)} s, shown running for ${timing.shown.toFixed(2)} s`);
  assert.ok(seconds < timing.clicked + 0.25, `stored ${seconds.toFixed(2)} s, ${timing.clicked.toFixed(2)} s since the click on Start`);
  assert.equal(sample.text, heard);
});
