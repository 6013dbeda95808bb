// Everyday roads of the real app, every time: twenty starts of the player bar in a row (autoplay after Generate,
// Play from a history row's menu, "Play as" on a capture), each moving the clock and sounding on the chosen sink,
// and on no other, without a second click; the first Play after a reload sounding with the pointer coming straight
// to the row; then thirty reloads, each drawing the voices and the history. One app start serves them all. How soon
// is for the benchmarks (bench/first_play_bench.sh prints the delays of first Plays, of Plays again and of
// reloads): here the bounds only tell a start or a reload that never comes from one that is slow on a loaded
// machine, and the figures of the run are printed. Run inside a private network namespace with the private PulseAudio server of the test run
// (null sinks "spk" and "hp"): scripts/test.sh.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { cannotRun, launchApp, noSoundServer, sleep, waitUntil, pageUntil as until } from './lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api, backendPortFree, serverBinary } from './lib/backend.mjs';
import { listenToSink } from './lib/sound.mjs';

const skip =
  cannotRun() ?? (existsSync(serverBinary) ? null : `no backend binary at ${serverBinary}`) ?? noSoundServer() ?? false;

// A start must sound within this of its audio being ready, and a reload draw within that: generous bounds, for a
// machine that runs much else.
const START_LIMIT_MS = 5000;
const RELOAD_LIMIT_MS = 15000;
// How long after a start's first sound the other sink is listened to for sound that strayed there.
const LEAK_WINDOW_MS = 800;
// The output the user chose, and another that must stay silent. The choice is made once: the sound server moves
// running streams when the default output changes, and after such a move a null sink plays new sound only ~1.8 s
// later for any program (measured with pacat alone), which would time the server, not the app.
const SINK = 'spk';
const OTHER = 'hp';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// The page notes every change of what the player bar holds, with wall-clock times, so the test reads the exact
// moments a load finished and the clock first moved after any trigger.
const WATCH_PLAYER = `
  if (window.__playerLog) return true;
  window.__playerLog = [];
  let last = '';
  window.__quillmarAutomation.watchPlayer((p) => {
    const key = [p.audioId, p.isPlaying, p.duration > 0, p.currentTime > 0].join();
    if (key !== last) window.__playerLog.push({ at: Date.now(), ...p });
    last = key;
  });
  return true;`;

async function playerLogSince(app, from) {
  return app.execute('return window.__playerLog.filter((e) => e.at >= arguments[0])', from);
}

const pageNow = (app) => app.execute('return Date.now()');

async function waitForGeneration(id) {
  await waitUntil(async () => (await api(`/history/${id}`)).status === 'completed', { timeout: 60000, interval: 200, what: `generation ${id}` });
}

async function go(app, navId) {
  await app.click(await app.findElement(`aside nav a[data-nav-id=${navId}]`));
}

async function newestGenerationId() {
  const page = await api('/history?limit=1');
  return (page.items ?? page)[0]?.id;
}

describe('starts and reloads in the real app', { skip }, () => {
  let app;
  let voices;
  let captureId;
  const listeners = {};
  before(async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    execFileSync('pactl', ['set-default-sink', SINK]);
    app = await launchApp();
    await until(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
    await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
    voices = [];
    for (const name of ['Ada', 'Brook', 'Cyril']) voices.push((await api('/profiles', { name, language: 'en' })).id);
    for (let i = 0; i < 3; i++) {
      await waitForGeneration((await api('/generate', { profile_id: voices[i], text: `History line ${i + 1}.`, language: 'en' })).id);
    }
    // A capture to read aloud: a spoken sentence, transcribed by the backend's own recognizer.
    const readiness = await api('/capture/readiness').catch(() => null);
    const stt = readiness?.stt;
    if (stt && !stt.ready && stt.model_name) {
      await api('/models/download', { model_name: stt.model_name });
      await waitUntil(async () => (await api('/capture/readiness')).stt.ready, { timeout: 120000, interval: 500, what: 'the speech model' });
    }
    const dir = mkdtempSync(join(tmpdir(), 'qm-play-'));
    try {
      execFileSync('espeak-ng', ['-v', 'en-us', '-w', join(dir, 'take.wav'), 'we are going to the park']);
      const form = new FormData();
      form.append('file', new Blob([readFileSync(join(dir, 'take.wav'))], { type: 'audio/wav' }), 'take.wav');
      form.append('source', 'recording');
      captureId = (await api('/captures', form)).id;
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    for (const sink of [SINK, OTHER]) listeners[sink] = listenToSink(sink);
    // A null sink's monitor that just gained a recording can stay mute for up to two seconds once.
    await sleep(2500);
  });
  after(async () => {
    for (const l of Object.values(listeners)) await l.stop();
    await app?.quit();
  });

  test('twenty starts in a row: each moves the clock by itself and sounds on the chosen sink only', async (t) => {
    if (!app) return t.skip('backend port taken');
    await app.navigate('quillmar://localhost/');
    await until(app, 'return document.querySelectorAll("[data-testid=history-row][data-status=completed]").length >= 3', 'the history');
    await app.execute(WATCH_PLAYER);

    const kinds = ['generate', 'row', 'play-as'];
    const results = [];
    for (let n = 0; n < 20; n++) {
      const kind = kinds[n % kinds.length];
      // Each start begins over silence: the previous clip has ended.
      await until(app, 'return !window.__quillmarAutomation.player().isPlaying', 'the previous clip to end', 30000);
      await sleep(300);
      const from = await pageNow(app);
      let expected;
      let clicked = null;

      if (kind === 'generate') {
        await go(app, 'main');
        await until(app, 'return !!document.querySelector("[data-testid=profile-card]")', 'the voices', 30000);
        await app.click(await app.findElement('[data-testid=profile-card]'));
        const fieldCss = '[data-testid=generate-box] textarea:not([disabled]), [data-testid=generate-box] [contenteditable=true]';
        await until(app, 'return !!document.querySelector(arguments[0])', 'the text field', 30000, fieldCss);
        const field = await app.findElement(fieldCss);
        await app.click(field);
        await app.type(field, `Start number ${n + 1}, made now.`);
        const previous = await newestGenerationId();
        await app.click(await app.findElement('[data-testid=generate-box] button[type=submit]'));
        expected = await waitUntil(async () => {
          const id = await newestGenerationId();
          return id !== previous ? id : null;
        }, { what: 'the new generation' });
      } else if (kind === 'row') {
        await go(app, 'main');
        await until(app, 'return !!document.querySelector("[data-testid=history-row][data-status=completed]")', 'the history', 30000);
        const rows = await app.execute(
          'return [...document.querySelectorAll("[data-testid=history-row][data-status=completed]")].map((r) => r.dataset.id)');
        const current = (await app.execute('return window.__quillmarAutomation.player().audioId'));
        expected = rows.find((id) => id !== current) ?? rows[0];
        const menu = `[data-testid=history-row][data-id="${expected}"] button[aria-haspopup=menu]`;
        await app.execute('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', menu);
        await app.click(await app.findElement(menu));
        const item = await until(app,
          `return [...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.trim() === 'Play') ? true : null`,
          'the row menu');
        assert.ok(item);
        await app.execute(`[...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.trim() === 'Play').focus()`);
        clicked = await pageNow(app);
        await app.click(await app.findElement('[role=menuitem]:focus'));
      } else {
        await go(app, 'captures');
        const row = `[data-testid=captures-list] li`;
        await until(app, `return !!document.querySelector(arguments[0])`, 'the capture list', 30000, row);
        await app.click(await app.findElement(`${row} button, ${row} [role=button], ${row}`));
        await until(app, 'return !!document.querySelector("[data-testid=play-as]:not([disabled])")', 'Play as');
        const previous = await newestGenerationId();
        await app.click(await app.findElement('[data-testid=play-as]'));
        expected = await waitUntil(async () => {
          const id = await newestGenerationId();
          return id !== previous ? id : null;
        }, { what: 'the generation that reads the capture' });
      }

      // The bar has the audio and must now sound by itself.
      const moved = await waitUntil(async () => {
        const log = await playerLogSince(app, from);
        const ready = log.find((e) => e.audioId === expected && e.duration > 0);
        const clock = log.find((e) => e.audioId === expected && e.currentTime > 0);
        return ready && clock ? { ready: ready.at, clock: clock.at } : null;
      }, { timeout: 60000, interval: 100, what: `start ${n + 1} (${kind}) to move the clock` }).catch(async (e) => {
        const bar = await app.execute('return document.querySelector("[data-testid=audio-player]")?.innerText ?? "no bar"');
        throw new Error(`${e.message}; expected ${expected}; the bar: ${bar}; player log: ${JSON.stringify(await playerLogSince(app, from))}`);
      });
      const sound = await waitUntil(() => listeners[SINK].firstSound(moved.ready, moved.ready + START_LIMIT_MS), {
        timeout: START_LIMIT_MS + 1000,
        interval: 50,
        what: `start ${n + 1} (${kind}) to sound on ${SINK}`,
      }).catch(() => null);
      // The sink's blocks arrive some 20 ms apart: the window is whole once a block after it has come.
      const leakEnd = (sound ?? moved.ready) + LEAK_WINDOW_MS;
      await waitUntil(() => listeners[OTHER].heardSince(leakEnd), { timeout: 5000, interval: 50, what: `${OTHER} to be listened to` });
      const leaked = listeners[OTHER].loudest(moved.ready, leakEnd);
      results.push({
        n: n + 1, kind, clock: moved.clock - moved.ready, sound: sound === null ? null : sound - moved.ready, leaked,
        // For a row, the whole wait the user has: from the click on Play (the audio is made already).
        fromClick: kind === 'row' && sound !== null ? sound - clicked : null,
      });
    }

    const ms = (v) => (v === null ? 'never' : `${v} ms`);
    for (const r of results) {
      const click = r.fromClick === null ? '' : ` (${r.fromClick} ms after the click)`;
      console.log(`start ${r.n} (${r.kind}): clock after ${ms(r.clock)}, sound after ${ms(r.sound)}${click}, other sink ${r.leaked.toFixed(4)}`);
    }
    const worst = (key) => Math.max(...results.map((r) => (r[key] === null ? Infinity : r[key])));
    console.log(`slowest of ${results.length} starts: clock ${worst('clock')} ms, sound ${worst('sound')} ms after the audio was ready`);
    for (const r of results) {
      assert.ok(r.clock <= START_LIMIT_MS, `start ${r.n} (${r.kind}): the clock moved ${ms(r.clock)} after the audio was ready`);
      assert.ok(r.sound !== null, `start ${r.n} (${r.kind}): no sound on ${SINK} within ${START_LIMIT_MS} ms of the audio being ready`);
      assert.ok(r.leaked < 0.005, `start ${r.n} (${r.kind}): sound on ${OTHER} (RMS ${r.leaked})`);
    }
  });

  test('the first Play after a reload sounds, the pointer coming straight to the row and pressing', async (t) => {
    if (!app) return t.skip('backend port taken');
    const delays = [];
    for (let n = 0; n < 3; n++) {
      await app.execute('window.__reloadMark = true; setTimeout(() => location.reload(), 0); return true');
      const rows = await until(
        app,
        `const ids = [...document.querySelectorAll('[data-testid=history-row][data-status=completed]')].map((r) => r.dataset.id);
         return !window.__reloadMark && ids.length > 0 ? ids : null`,
        'the history after the reload',
        60000,
      );
      await app.execute(`window.addEventListener('pointerdown', () => { window.__pressed ??= Date.now(); }, true); return true`);
      await sleep(1000);
      const bars = `[data-testid=history-row][data-id="${rows[n % rows.length]}"] [data-testid=activity-bars]`;
      await app.execute('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', bars);
      // No rest on the row: the pointer lands on it and presses in one go. The first time the press is the page's
      // first input; then the pointer moves over the page elsewhere first.
      const pointer = [];
      if (n > 0) pointer.push({ type: 'pointerMove', duration: 200, origin: { [ELEMENT]: await app.findElement('aside nav a') }, x: 0, y: 0 });
      pointer.push(
        { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: await app.findElement(bars) }, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      );
      await app.request('POST', app.session('/actions'), {
        actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: pointer }],
      });
      await app.request('DELETE', app.session('/actions'));
      const pressed = await until(app, 'return window.__pressed', `reload ${n + 1}: the press`);
      // Played by itself: it sounds on the sink, and the bar comes with the row's clip (on a loaded machine the bar
      // may come only after the clip has ended, so its clock is not waited for).
      await until(app, 'return window.__quillmarAutomation.player().audioId === arguments[0]', `reload ${n + 1}: the bar`, 30000,
        rows[n % rows.length]);
      const sound = await waitUntil(() => listeners[SINK].firstSound(pressed, pressed + START_LIMIT_MS), {
        timeout: START_LIMIT_MS + 1000,
        interval: 50,
        what: `reload ${n + 1}: sound on ${SINK}`,
      }).catch(() => null);
      delays.push(sound === null ? 'never' : `${sound - pressed} ms`);
      assert.ok(sound !== null, `reload ${n + 1}: no sound on ${SINK} within ${START_LIMIT_MS} ms of the press`);
      await until(app, 'return !window.__quillmarAutomation.player().isPlaying', 'the clip to end', 30000);
    }
    // The figure to watch is bench/first_play_bench.sh's; this is what this run saw.
    console.log(`first Play after a reload, the pointer straight to the row: first sound ${delays.join(', ')} after the press`);
  });

  test('thirty reloads: each draws the voices and the history', async (t) => {
    if (!app) return t.skip('backend port taken');
    await app.navigate('quillmar://localhost/');
    await until(app, 'return document.querySelectorAll("[data-testid=history-row]").length >= 3', 'the history');
    const times = [];
    const timings = [];
    for (let n = 0; n < 30; n++) {
      const before = await app.execute('window.__reloadMark = true; return Date.now()');
      await app.execute('setTimeout(() => location.reload(), 0)');
      const drawn = await waitUntil(
        () =>
          app
            .execute(
              `return !window.__reloadMark && document.querySelectorAll('[data-testid=profile-card]').length >= 3 &&
                 document.querySelectorAll('[data-testid=history-row]').length >= 3 ? Date.now() : null`,
            )
            .catch(() => null),
        { timeout: RELOAD_LIMIT_MS, interval: 20, what: `reload ${n + 1} to draw the voices and the history` },
      );
      times.push(drawn - before);
      // Where the time went: when the page asked for the voices and the history, and when the answers came.
      timings.push(
        await app.execute(`return performance.getEntriesByType('resource')
          .filter((e) => /\\/(profiles|history)([?]|$)/.test(e.name))
          .map((e) => new URL(e.name).pathname + ' asked ' + Math.round(e.startTime) + ', sent ' + Math.round(e.requestStart) +
            ', answered ' + Math.round(e.responseEnd)).join('; ')`),
      );
    }
    const slowest = Math.max(...times);
    console.log(`30 reloads: voices and history drawn after ${times.join(', ')} ms; slowest ${slowest} ms`);
    console.log(`slowest reload's requests (ms after the page began): ${timings[times.indexOf(slowest)]}`);
  });
});
