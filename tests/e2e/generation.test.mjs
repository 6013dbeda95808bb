// Generated speech in the real app: a voice routed to an output channel plays on that channel's device, and
// eight generations pending at once leave the screens responsive and all end up playable. One app start serves
// both; run inside a private network namespace (scripts/test.sh) so the backend's fixed port is free, with the
// private PulseAudio server of the test run (null sinks "spk", the default, and "hp").
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

import { cannotRun, launchApp, noSoundServer, sleep, waitUntil, pageUntil as until } from './lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api, backendPortFree, serverBinary } from './lib/backend.mjs';

const skip =
  cannotRun() ?? (existsSync(serverBinary) ? null : `no backend binary at ${serverBinary}`) ?? noSoundServer() ?? false;

const HEADPHONES = 'device_headphones_(usb_audio_device)';
const RATE = 16000;


/** Records what a sink plays, from its monitor, as mono 16-bit samples. */
function recordSink(sink) {
  const child = spawn('parec', [`--device=${sink}.monitor`, '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', '--latency-msec=50'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const chunks = [];
  child.stdout.on('data', (b) => chunks.push(b));
  const ended = new Promise((r) => child.once('exit', r));
  return {
    async stop() {
      child.kill('SIGTERM');
      await ended;
      const buf = Buffer.concat(chunks);
      const samples = new Float32Array(Math.floor(buf.length / 2));
      for (let i = 0; i < samples.length; i++) samples[i] = buf.readInt16LE(i * 2) / 32768;
      return samples;
    },
  };
}

/** RMS of the loudest quarter second. */
function loudestRms(samples) {
  const win = RATE / 4;
  let best = 0;
  for (let at = 0; at + win <= samples.length; at += win / 4) {
    let sum = 0;
    for (let i = at; i < at + win; i++) sum += samples[i] * samples[i];
    best = Math.max(best, Math.sqrt(sum / win));
  }
  return best;
}

async function generate(profileId, text) {
  return (await api('/generate', { profile_id: profileId, text, language: 'en', engine: 'qwen' })).id;
}

const statusOf = async (id) => (await api(`/history/${id}`)).status;

/** The bar's play button label ("Play", "Pause" or "Audio not loaded"). */
const barButton = (app) =>
  app.execute(`return document.querySelector('[data-testid=audio-player] button[aria-label]')?.getAttribute('aria-label') ?? null`);

async function reloadPage(app) {
  await app.navigate('quillmar://localhost/');
  await until(app, 'return !!document.querySelector("aside nav a") && !!document.querySelector("[data-testid=generate-box]")', 'the main page', 60000);
}

async function playRow(app, id) {
  const css = `[data-testid=history-row][data-id="${id}"][data-status=completed] [data-testid=activity-bars]`;
  await until(app, `return !!document.querySelector(arguments[0])`, `generation ${id} listed as completed`, 60000, css);
  // Scrolled to the middle, as a user would, clear of the floating generate box and the player bar.
  await app.execute(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })`, css);
  await app.click(await app.findElement(css));
}

describe('generated speech in the real app', { skip }, () => {
  let app;
  before(async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    app = await launchApp();
    await until(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
    await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
  });
  after(async () => {
    await app?.quit();
  });

  test("a voice routed to a channel plays on that channel's device, not on the default one", async (t) => {
    if (!app) return t.skip('backend port taken');
    const profile = (await api('/profiles', { name: 'Headphone voice', language: 'en' })).id;
    const channel = (await api('/channels', { name: 'Headphones', device_ids: [HEADPHONES] })).id;
    await api(`/profiles/${profile}/channels`, { channel_ids: [channel] }, 'PUT');
    const id = await generate(profile, 'This sentence should come out of the headphones, and nowhere else.');
    await waitUntil(async () => (await statusOf(id)) === 'completed', { timeout: 60000, what: 'the generation' });

    await reloadPage(app);
    // Clicking the row loads it into the bar, which plays it in the window as soon as it is ready.
    await playRow(app, id);
    await waitUntil(async () => (await barButton(app)) === 'Pause', { timeout: 30000, what: 'the bar to autoplay' });
    await app.click(await app.findElement('[data-testid=audio-player] button[aria-label="Pause"]'));
    await waitUntil(async () => (await barButton(app)) === 'Play', { what: 'the bar to pause' });

    const headphones = recordSink('hp');
    const speakers = recordSink('spk');
    let recorded;
    let from;
    try {
      // A null sink's monitor that just gained a recording can stay mute for up to two seconds once.
      await sleep(2500);
      from = app.stderr().length;
      await app.click(await app.findElement('[data-testid=audio-player] button[aria-label="Play"]'));
      await app.waitForOutput(/play_audio_to_devices called with \d+ bytes, 1 device IDs/, { stream: 'stderr', timeout: 30000 });
      // The bar starts its muted waveform once the shell says the devices finished playing.
      await waitUntil(async () => app.stderr().slice(from).includes('play_audio_to_devices completed successfully'), {
        timeout: 60000,
        what: 'the device playback to end',
      });
      await sleep(500);
    } finally {
      // Stopped whatever happened: a recorder left running keeps the test process from ending.
      recorded = await Promise.all([headphones.stop(), speakers.stop()]);
    }
    const [onHeadphones, onSpeakers] = recorded;

    assert.match(app.stderr().slice(from), /Playing to 1 device\(s\)/);
    const heard = loudestRms(onHeadphones);
    const leaked = loudestRms(onSpeakers);
    console.log(`channel playback: loudest RMS on the channel's sink ${heard.toFixed(3)}, on the default sink ${leaked.toFixed(4)}`);
    assert.ok(heard > 0.02, `speech on the headphones sink (loudest RMS ${heard})`);
    assert.ok(leaked < 0.005, `nothing on the default sink (loudest RMS ${leaked})`);
    await waitUntil(async () => (await barButton(app)) === 'Pause', { what: 'the muted waveform to run' });
    await app.click(await app.findElement('[data-testid=audio-player] button[aria-label="Close player"]'));
  });

  test('eight pending generations: the screens stay responsive, every one finishes and plays', async (t) => {
    if (!app) return t.skip('backend port taken');
    const profile = (await api('/profiles', { name: 'Busy voice', language: 'en' })).id;
    // The Voices screen reads every voice's channels when it opens: its rows are complete only when those
    // requests came through.
    const desk = (await api('/channels', { name: 'Desk', device_ids: [] })).id;
    await api(`/profiles/${profile}/channels`, { channel_ids: [desk] }, 'PUT');
    const ids = [];
    for (let i = 0; i < 8; i++) {
      ids.push(await generate(profile, `Take ${i + 1}. ${'A line that keeps the engine busy for a while. '.repeat(20)}`));
    }
    // The window takes running generations up from the server's task list when it opens.
    await reloadPage(app);
    const running = await until(
      app,
      `const n = document.querySelectorAll('[data-testid=history-row] [data-testid=activity-bars][data-mode=generating]').length;
       return n >= 4 ? n : null;`,
      'the pending generations drawn as running',
    );

    // The requests the Voices screen makes, from the page while the status streams are open: none may queue
    // behind them. Then the screen itself: its code comes from the app's own scheme and its drawing is CPU
    // work, so on a loaded machine its time says little about connections; it is printed and held loosely.
    const timings = await app.executeAsync(
      `const [base, id, done] = arguments;
       (async () => {
         const requests = [];
         for (const path of ['/profiles', '/channels', '/profiles/' + id + '/channels']) {
           const t0 = performance.now();
           await (await fetch(base + path)).json();
           requests.push(performance.now() - t0);
         }
         document.querySelector('aside nav a[data-nav-id=voices]').click();
         const t1 = performance.now();
         let screen = null;
         for (;;) {
           if (screen === null && document.querySelector('[data-testid=voices-tab]')) screen = performance.now() - t1;
           const row = [...document.querySelectorAll('[data-testid=voice-row]')].find(
             (r) => r.textContent.includes('Busy voice') && r.textContent.includes('Desk'));
           if (row) return { requests, screen, voices: performance.now() - t1 };
           if (performance.now() - t1 > 20000) return { requests, screen, voices: null };
           await new Promise((r) => setTimeout(r, 10));
         }
       })().then(done, (e) => done({ error: String(e) }));`,
      ADDRESS,
      profile,
    );
    assert.ok(!timings.error, timings.error);
    const stillPending = (await Promise.all(ids.map(statusOf))).filter((s) => s !== 'completed' && s !== 'failed').length;
    const ms = (v) => (v === null ? 'never' : `${Math.round(v)} ms`);
    console.log(
      `eight pending generations in WebKitGTK: /profiles, /channels, a voice's channels ${timings.requests.map(ms).join(', ')}; ` +
        `voices screen ${ms(timings.screen)}, its list with channels ${ms(timings.voices)} ` +
        `(${running} drawn as running, ${stillPending} still pending after the measurement)`,
    );
    // Counted as running before and still pending after: the whole measurement ran with the streams open.
    assert.ok(stillPending >= 1, `the measurement ran while generations were pending (${stillPending} left)`);
    for (const took of timings.requests) assert.ok(took < 1000, `a request took ${took} ms: ${timings.requests}`);
    assert.ok(timings.voices !== null, 'the voices list with its channels never showed');
    assert.ok(timings.voices - timings.screen < 5000, `the voices list took ${timings.voices - timings.screen} ms after its screen`);

    // Back on the main page every take finishes in the list; the status streams that waited opened in turn.
    const waitFrom = Date.now();
    await app.click(await app.findElement('aside nav a[data-nav-id=main]'));
    await until(
      app,
      `const ids = arguments[0];
       return ids.every((id) => document.querySelector('[data-testid=history-row][data-id="' + id + '"][data-status=completed]'));`,
      'all eight generations completed in the list',
      240000,
      ids,
    );
    console.log(`all eight completed in the list ${Math.round((Date.now() - waitFrom) / 1000)} s after the measurement`);
    assert.equal(await app.execute('return document.querySelectorAll("[data-testid=activity-bars][data-mode=generating]").length'), 0);

    // Each take plays in the bar.
    for (const id of ids) {
      await playRow(app, id);
      await until(
        app,
        `const [id] = arguments;
         const row = document.querySelector('[data-testid=history-row][data-id="' + id + '"] [data-testid=activity-bars]');
         return row?.dataset.mode === 'playing';`,
        `generation ${id} playing`,
        30000,
        id,
      );
    }
  });
});
