// The pill and the takes it stands for, in the real app: a chord pressed over and over (push-to-talk and toggle,
// each after the pill of the one before has gone off screen) shows the pill window on the monitor, at its place,
// every time; a take in a language without recognition is kept as a capture with its audio and pastes nothing;
// a take whose backend was killed is kept across a quit of the app and stored when it starts again, refined as the
// settings ask; closing the main window (twice) in the middle of a toggle take keeps what was said as a capture; the
// close's log line says what became of the take each time.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appDataDir, launchApp, noSoundServer, sleep, waitUntil } from './lib/app.mjs';
import { BACKEND_ADDRESS, sidecarPids } from './lib/backend.mjs';
import {
  cannotRunOnDesktop,
  keys,
  launchDictationApp,
  speakIntoMicrophone,
  startTextField,
  textFieldFixture,
  watchRecording,
  xkeysTool,
} from './lib/desktop.mjs';

const SENTENCE = 'we are going to the park';
const MONITOR = { width: 1920, height: 1080 }; // the Xvfb screen of scripts/services.sh
const PLACE = { x: 750, y: 43 }; // 420 x 64, centred, 4 % below the top
const TAKES = 10;
const APP_ENV = { QUILLMAR_WEB_CONSOLE: '1', QUILLMAR_REAL_CAPTURE_DEVICES: '1' };

function cannotRunHere() {
  const reason = cannotRunOnDesktop({
    tools: [xkeysTool, textFieldFixture],
    programs: ['espeak-ng', 'paplay', 'pacat', 'pactl', 'xwininfo', 'sqlite3'],
  });
  return reason ?? noSoundServer();
}

/** Where the X server has the pill window now: its origin, size and whether it is mapped. */
function pillGeometry() {
  const info = execFileSync('xwininfo', ['-name', 'Quillmar Dictate'], { encoding: 'utf8' });
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    viewable: /Map State:\s+IsViewable/.test(info),
  };
}

const onScreen = (g) => g.viewable && g.x >= 0 && g.y >= 0 && g.x + g.width <= MONITOR.width && g.y + g.height <= MONITOR.height;

const pushToTalk = { down: ['down', 'Control_R', 'down', 'Shift_R'], up: ['up', 'Shift_R', 'up', 'Control_R'] };
const toggle = ['down', 'Control_R', 'down', 'Shift_R', 'down', 'space', 'up', 'space', 'up', 'Shift_R', 'up', 'Control_R'];

/** Presses (xkeys answers the press's time in ms since the epoch). */
const press = (steps) => Number(execFileSync(xkeysTool, steps, { encoding: 'utf8' }));

/**
 * A chord take holds what the microphone heard from the press to the release: never more than from the press to the
 * moment the microphone was seen closed (the device's last block aside), and most of the time it was seen open up to
 * the release. A loaded machine may start and end it late, and its sound server may wake late or drop blocks: these
 * bounds hold all the same.
 */
function assertTakeLength(ms, pressed, released, recording) {
  const open = `the microphone seen open ${recording.opened - pressed} ms after the press, closed ${recording.closed === null ? 'never' : `${recording.closed - released} ms after the release`}`;
  assert.ok(recording.opened !== null, `the microphone was never seen open`);
  assert.ok(ms >= (released - recording.opened) / 2, `kept ${ms} ms of a ${released - pressed} ms hold (${open})`);
  if (recording.closed !== null) assert.ok(ms <= recording.closed - pressed + 100, `kept ${ms} ms of a ${released - pressed} ms hold (${open})`);
}

async function backendJson(path, init) {
  const res = await fetch(BACKEND_ADDRESS + path, init);
  assert.ok(res.ok, `${path}: ${res.status} ${await res.clone().text()}`);
  return res.json();
}

describe('the pill on screen in every take, and no take lost', { skip: cannotRunHere() ?? false }, () => {
  let app;
  let dir;
  let undoMicrophone;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'qm-dictpill-'));
    undoMicrophone = speakIntoMicrophone('qm_pill', SENTENCE, dir);
    app = await launchDictationApp({ env: APP_ENV, keepDirs: true });
  });
  after(async () => {
    keys(...pushToTalk.up);
    await app?.quit();
    undoMicrophone?.();
    if (app) for (const d of Object.values(app.dirs)) rmSync(d, { recursive: true, force: true });
    rmSync(dir, { recursive: true, force: true });
  });

  /** Clears the recorded events; answers the pill's errors (their texts) and the captures made since. */
  async function since() {
    await app.execute(`window.__e2eEvents['capture:created'] = []; window.__e2eEvents['dictate:trace'] = [];`);
    return {
      errors: async () => (await app.events('dictate:trace')).filter((e) => e.payload.stage === 'error').map((e) => e.payload.message),
      captures: async () => (await app.events('capture:created')).map((e) => e.payload.capture),
    };
  }

  test(`the pill window is on the monitor, at its place, in each of ${TAKES} takes in a row`, async (t) => {
    const delays = [];
    for (let i = 0; i < TAKES; i++) {
      const kind = i % 2 === 0 ? 'push-to-talk' : 'toggle';
      // The take before has ended and its pill has gone: off screen, as the next press finds it.
      await waitUntil(() => !onScreen(pillGeometry()), { timeout: 20000, interval: 50, what: `the pill gone before take ${i + 1}` });
      const seen = await since();
      const pressed = press(kind === 'toggle' ? toggle : pushToTalk.down);
      let shown = null;
      let where = null;
      await waitUntil(
        () => {
          where = pillGeometry();
          if (onScreen(where)) shown = Date.now();
          return shown !== null;
        },
        { timeout: 3000, interval: 5, what: `the pill on screen in take ${i + 1} (${kind}); it was at ${JSON.stringify(where)}` },
      ).catch((e) => {
        keys(...pushToTalk.up);
        throw e;
      });
      delays.push(shown - pressed);
      assert.deepEqual({ x: where.x, y: where.y }, PLACE, `take ${i + 1} (${kind}): the pill at its place`);
      await sleep(1000);
      // Still there while the take runs.
      assert.ok(onScreen(pillGeometry()), `take ${i + 1} (${kind}): the pill stays while recording`);
      if (kind === 'toggle') press(toggle);
      else press(pushToTalk.up);
      await waitUntil(() => seen.captures().then((c) => c.length === 1), { timeout: 30000, what: `the capture of take ${i + 1}` }).catch(
        async (e) => {
          t.diagnostic(`take ${i + 1} (${kind}) stages: ${(await app.events('dictate:trace')).map((x) => x.payload.stage).join(' ')}`);
          t.diagnostic(app.stderr().split('\n').slice(-30).join('\n'));
          throw e;
        },
      );
    }
    const sorted = [...delays].sort((a, b) => a - b);
    t.diagnostic(`pill on screen in ${delays.length} of ${TAKES} takes; press → on screen (ms, with the 5 ms poll): ${delays.join(', ')}; median ${sorted[Math.floor(sorted.length / 2)]}, max ${sorted.at(-1)}`);
  });

  test('a take in a language without recognition is kept with its audio, the pill says why, nothing is pasted', async (t) => {
    await backendJson('/settings/captures', {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ language: 'ja' }),
    });
    const field = await startTextField({ dir });
    const seen = await since();
    const recording = watchRecording(app.pid);
    try {
      const pressed = press(pushToTalk.down);
      await sleep(2000);
      const released = press(pushToTalk.up);
      const [kept] = await waitUntil(() => seen.captures().then((c) => c.length && c), { timeout: 30000, what: 'the kept take' });
      t.diagnostic(`kept ${kept.duration_ms} ms of a ${released - pressed} ms hold: ${JSON.stringify(kept.transcription_error)}`);
      assert.equal(kept.transcription_error?.kind, 'language');
      assert.equal(kept.transcript_raw, '');
      assertTakeLength(kept.duration_ms, pressed, released, recording);
      const audio = await fetch(`${BACKEND_ADDRESS}/captures/${kept.id}/audio`);
      assert.equal(audio.status, 200);
      assert.ok((await audio.arrayBuffer()).byteLength > 16000, 'the audio of the take');
      const [error] = await waitUntil(() => seen.errors().then((e) => e.length && e), { timeout: 5000, what: 'the reason on the pill' });
      t.diagnostic(`the pill says "${error}"`);
      assert.equal(error, 'Saved — Japanese can’t be transcribed');
      await sleep(1500);
      assert.equal(field.text(), '', 'nothing pasted');
    } finally {
      recording.stop();
      field.stop();
      keys(...pushToTalk.up);
      await backendJson('/settings/captures', {
        method: 'PUT',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ language: 'en' }),
      });
    }
  });

  test('a take whose backend was killed is kept across a quit and stored on the next start, dated when spoken and refined', async (t) => {
    const before = (await backendJson('/captures?limit=1000')).items.map((c) => c.id);
    // Refining is on, as it is by default: a take stored later is refined as one stored at once is.
    const settings = await backendJson('/settings/captures', {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ auto_refine: true }),
    });
    assert.equal(settings.auto_refine, true);
    await waitUntil(() => !onScreen(pillGeometry()), { timeout: 20000, interval: 50, what: 'the pill gone before the take' });
    const [backend] = sidecarPids(app.pid);
    assert.ok(backend, 'the app runs its backend');
    const seen = await since();
    const recording = watchRecording(app.pid);
    const pressed = press(pushToTalk.down);
    await sleep(1500);
    process.kill(backend, 'SIGKILL');
    await sleep(1000);
    const released = press(pushToTalk.up);
    const [said] = await waitUntil(() => seen.errors().then((e) => e.length && e), { timeout: 10000, what: 'the pill saying the take is kept' });
    assert.equal(said, 'Kept — saving once the server is back');
    // The page dated the take before it said it was kept.
    const keptSaid = (await app.events('dictate:trace')).find((e) => e.payload.stage === 'error').payload.at;
    await waitUntil(() => recording.closed !== null, { timeout: 10000, what: 'the microphone closed' });
    recording.stop();

    // No backend comes back while the app runs: the user quits.
    const closing = Date.now();
    await app.closeMainWindow();
    await app.waitForAppExit(15000);
    t.diagnostic(`the app ended ${Date.now() - closing} ms after the close request, its backend gone`);
    // The take was already held in the page when the close came: none was under way.
    assert.match(app.stderr(), /^Dictation take: none under way, closing$/m);
    assert.doesNotMatch(app.stderr(), /not kept in time/);
    const dirs = app.dirs;
    await app.quit();
    app = await launchApp({ env: APP_ENV, keepDirs: true, dirs });
    const started = Date.now();
    const added = await waitUntil(
      async () => {
        const items = (await fetch(`${BACKEND_ADDRESS}/captures?limit=1000`).then((r) => (r.ok ? r.json() : { items: [] })).catch(() => ({ items: [] }))).items;
        const fresh = items.filter((c) => !before.includes(c.id));
        return fresh.length > 0 && fresh;
      },
      { timeout: 90000, interval: 250, what: 'the kept take among the captures after the start' },
    );
    t.diagnostic(`stored ${Date.now() - started} ms after the app started again: ${JSON.stringify(added)}`);
    assert.equal(added.length, 1, 'one more capture');
    const [kept] = added;
    assert.equal(kept.source, 'dictation');
    // The whole take, up to the release; dated when it ended (after the release, before the pill said it was kept),
    // not when it was stored.
    assertTakeLength(kept.duration_ms, pressed, released, recording);
    const dated = Date.parse(kept.created_at);
    assert.ok(dated >= released - 200 && dated <= keptSaid + 200, `dated ${kept.created_at}, released at ${new Date(released).toISOString()}, kept at ${new Date(keptSaid).toISOString()}`);
    const audio = await fetch(`${BACKEND_ADDRESS}/captures/${kept.id}/audio`);
    assert.equal(audio.status, 200);
    assert.ok((await audio.arrayBuffer()).byteLength > 16000, 'the audio of the take');
    // Refined as the settings ask, though nobody waits for its text any more.
    const refined = await waitUntil(
      async () => {
        const c = await backendJson(`/captures/${kept.id}`);
        return c.transcript_refined !== null && c;
      },
      { timeout: 60000, interval: 250, what: 'the kept take refined' },
    );
    t.diagnostic(`raw "${refined.transcript_raw}", refined "${refined.transcript_refined}"`);
    await sleep(3000);
    assert.equal((await backendJson('/captures?limit=1000')).total, before.length + 1, 'stored once');
    // Dictation is armed again from the stored settings, for the take below.
    await waitUntil(() => app.execute(`return !!document.querySelector('nav a[href="/captures"]')`), { timeout: 60000, what: 'the routes' });
    await app.execute(`localStorage.setItem('quillmar.traceDictation', '1')`);
    await app.record('capture:created');
    await app.record('dictate:trace');
  });

  test('closing the window twice in the middle of a toggle take keeps what was said as a capture', async (t) => {
    const before = (await backendJson('/captures?limit=1000')).items.map((c) => c.id);
    await waitUntil(() => !onScreen(pillGeometry()), { timeout: 20000, interval: 50, what: 'the pill gone before the take' });
    const recording = watchRecording(app.pid);
    const pressed = press(toggle);
    await waitUntil(() => recording.opened !== null, { timeout: 10000, interval: 20, what: 'the microphone open' });
    await sleep(Math.max(0, 1700 - (Date.now() - pressed)));
    const closing = Date.now();
    await app.closeMainWindow();
    // An impatient second close: the window still waits for the take.
    execFileSync('xdotool', ['key', '--clearmodifiers', 'alt+F4'], { stdio: 'ignore' });
    const closed = Date.now();
    await app.waitForAppExit(30000);
    recording.stop();
    t.diagnostic(`closed ${closing - pressed}-${closed - pressed} ms into the take; the app ended ${Date.now() - closed} ms later`);
    // The backend stopped with the app: read what it stored from its data folder.
    const data = appDataDir(app);
    const rows = JSON.parse(
      execFileSync('sqlite3', ['-json', join(data, 'quillmar.db'), 'SELECT id, duration_ms, audio_file, source FROM captures'], { encoding: 'utf8' }) || '[]',
    );
    const added = rows.filter((r) => !before.includes(r.id));
    t.diagnostic(`captures added: ${JSON.stringify(added)}; ${app.stderr().match(/^Dictation take.*$/m)?.[0] ?? 'no line on the take'}`);
    assert.equal(added.length, 1, 'one capture of the take');
    assert.equal(added[0].source, 'dictation');
    // Up to the close request, and not beyond the moment the microphone was seen closed: the take ends as the close
    // is handled, however long a loaded machine takes for that.
    const kept = added[0].duration_ms;
    const seenClosed = recording.closed ?? Date.now();
    assert.ok(
      kept >= (closing - recording.opened) / 2 && kept <= seenClosed - pressed + 100,
      `kept ${kept} ms of a take closed ${closing - pressed}-${closed - pressed} ms in (microphone seen open ${recording.opened - pressed} ms in, closed ${seenClosed - pressed} ms in)`,
    );
    const wav = join(data, 'captures', added[0].audio_file);
    assert.ok(existsSync(wav) && statSync(wav).size > 16000, `its audio ${readdirSync(join(data, 'captures')).join(', ')}`);
    assert.match(app.stderr(), /^Dictation take stored, closing$/m);
  });
});
