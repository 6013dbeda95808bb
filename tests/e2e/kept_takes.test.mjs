// Kept takes in the real app. A dictation take on a full disk: the data folder is a small file system of the test's
// own, filled to the last block after the app started; the pill says the take is kept; the user quits, frees the
// space and starts the app again: the take is stored then, with its words. A take the backend stored without its
// words because its client left midway, while the app holds its copy: the Captures screen says why in the user's
// words, and at the app's next start the take is sent again under its id and gets them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appDataDir, launchApp, noSoundServer, sleep, waitUntil } from './lib/app.mjs';
import { BACKEND_ADDRESS } from './lib/backend.mjs';
import { cannotRunOnDesktop, keys, launchDictationApp, speakIntoMicrophone, textFieldFixture, xkeysTool } from './lib/desktop.mjs';

const SENTENCE = 'we are going to the park';
const APP_ENV = { QUILLMAR_WEB_CONSOLE: '1', QUILLMAR_REAL_CAPTURE_DEVICES: '1' };
const SHOTS = process.env.QUILLMAR_SHOTS_DIR ?? null;
const pushToTalk = { down: ['down', 'Control_R', 'down', 'Shift_R'], up: ['up', 'Shift_R', 'up', 'Control_R'] };

/** A folder on a tmpfs of its own (the test must be allowed to mount), or why there is none. */
function smallDisk(dir) {
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=320m,mode=0700', 'tmpfs', dir], { stdio: 'pipe' });
    return null;
  } catch (e) {
    return `no file system of the test's own can be mounted here (${String(e.stderr ?? e.message).trim()})`;
  }
}

/** Writes until the file system refuses a single byte more; answers the file that holds the room. */
function fill(dir) {
  const filler = join(dir, 'filler');
  const fd = openSync(filler, 'w');
  const block = Buffer.alloc(1 << 20, 7);
  try {
    for (;;) writeSync(fd, block);
  } catch {
    // Full at the megabyte; then byte by byte to the end.
  }
  try {
    for (;;) writeSync(fd, block.subarray(0, 1));
  } catch (e) {
    assert.equal(e.code, 'ENOSPC');
  } finally {
    closeSync(fd);
  }
  return filler;
}

/**
 * Keeps the file system full while it runs: whatever another program frees (the backend's database truncating its
 * journal, a temporary file removed) is taken again at once, as a disk that others keep filling would.
 */
function keepFull(dir) {
  const child = spawn('sh', ['-c', 'while :; do cat /dev/zero >> "$0" 2>/dev/null; sleep 0.02; done', join(dir, 'filler-more')], {
    stdio: 'ignore',
  });
  return () => {
    child.kill('SIGKILL');
    rmSync(join(dir, 'filler-more'), { force: true });
  };
}

function shot(name, png) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  writeFileSync(join(SHOTS, name), png);
}

/** The whole screen (the pill is a window of its own, out of the WebDriver's reach). */
function screenShot(name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  execFileSync('import', ['-window', 'root', join(SHOTS, name)]);
}

const captures = async () =>
  (await fetch(`${BACKEND_ADDRESS}/captures?limit=1000`).then((r) => (r.ok ? r.json() : { items: [] })).catch(() => ({ items: [] }))).items;

function cannotRunHere() {
  if (process.getuid?.() !== 0) return 'mounting the small disk needs root';
  const reason = cannotRunOnDesktop({ tools: [xkeysTool, textFieldFixture], programs: ['espeak-ng', 'paplay', 'pacat', 'pactl', 'mount', 'import'] });
  return reason ?? noSoundServer();
}

describe('a take kept on a full disk', { skip: cannotRunHere() ?? false }, () => {
  let root;
  let dirs;
  let undoMicrophone;
  let mounted = false;
  let app;
  let stopFilling = () => {};
  before(() => {
    root = mkdtempSync(join(tmpdir(), 'qm-kept-'));
    dirs = { data: join(root, 'data'), config: join(root, 'config'), cache: join(root, 'cache') };
    for (const d of Object.values(dirs)) mkdirSync(d);
    const refused = smallDisk(dirs.data);
    if (refused) throw new Error(refused);
    mounted = true;
    undoMicrophone = speakIntoMicrophone('qm_kept', SENTENCE, root);
  });
  after(async () => {
    keys(...pushToTalk.up);
    stopFilling();
    await app?.quit();
    undoMicrophone?.();
    if (mounted) execFileSync('umount', ['-l', dirs.data]);
    rmSync(root, { recursive: true, force: true });
  });

  test('survives a quit and is stored with its words once the space is free again', async (t) => {
    app = await launchDictationApp({ env: APP_ENV, keepDirs: true, dirs });
    {
      const before = (await captures()).map((c) => c.id);
      const filler = fill(appDataDir(app));
      stopFilling = keepFull(appDataDir(app));
      await app.execute(`window.__e2eEvents['dictate:trace'] = [];`);
      keys(...pushToTalk.down);
      await sleep(2500);
      keys(...pushToTalk.up);
      const said = await waitUntil(
        async () => (await app.events('dictate:trace')).filter((e) => e.payload.stage === 'error').map((e) => e.payload.message)[0],
        { timeout: 20000, what: 'the pill saying the take is kept' },
      );
      t.diagnostic(`the pill: ${said}`);
      assert.match(said, /^Kept — the server couldn’t store it, retrying: Not enough disk space/);
      screenShot('full-disk-pill.png');
      assert.deepEqual((await captures()).filter((c) => !before.includes(c.id)), [], 'nothing stored on the full disk');

      // The user quits while the disk is still full, frees the space and starts the app again.
      await app.closeMainWindow();
      await app.waitForAppExit(20000);
      t.diagnostic(app.stderr().match(/^Dictation take.*$/m)?.[0] ?? 'no line on the take');
      await app.quit();
      stopFilling();
      rmSync(filler);
      app = await launchApp({ env: APP_ENV, keepDirs: true, dirs });
      const [kept] = await waitUntil(
        async () => {
          const fresh = (await captures()).filter((c) => !before.includes(c.id));
          return fresh.length > 0 && fresh;
        },
        { timeout: 120000, interval: 500, what: 'the kept take stored after the start' },
      );
      t.diagnostic(`stored: ${JSON.stringify(kept)}`);
      assert.equal(kept.source, 'dictation');
      assert.equal(kept.transcription_error ?? null, null);
      assert.match(kept.transcript_raw, /park/);
      assert.ok(kept.duration_ms > 1000, `${kept.duration_ms} ms of audio`);
      await waitUntil(() => app.execute(`return !!document.querySelector('nav a[href="/captures"]')`), { timeout: 60000, what: 'the routes' });
      await app.execute(`window.history.pushState({}, '', '/captures'); window.dispatchEvent(new PopStateEvent('popstate'));`);
      await waitUntil(() => app.execute(`return !!document.querySelector('[data-testid="capture-detail"] textarea')?.value`), {
        timeout: 20000,
        what: 'the take on the Captures screen',
      });
      shot('full-disk-take-after-restart.png', await app.screenshot());
      await sleep(3000);
      assert.equal((await captures()).filter((c) => !before.includes(c.id)).length, 1, 'stored once');
    }
  });

  // A take the backend stored without its words because its client left midway (the app closing as it was sent),
  // while the app still holds its copy: the app sends it again under its id, and its words come.
  test('a cut-off take gets its words when the app sends it again', async (t) => {
    assert.ok(app, 'the app of the test before');
    const wav = join(root, 'sentence.wav');
    execFileSync('sh', ['-c', `espeak-ng -w ${wav}.raw '${SENTENCE}' && sox ${wav}.raw -r 16000 -c 1 -b 16 ${wav}`]);
    const audio = readFileSync(wav);
    // Newer than every capture before it: the Captures screen shows it first.
    const recordedAt = Date.now();
    let cut;
    for (let attempt = 0; attempt < 12 && !cut; attempt++) {
      const known = new Set((await captures()).map((c) => c.id));
      const takeId = `${recordedAt}-e2ecut${attempt}`;
      const form = new FormData();
      form.set('file', new Blob([audio], { type: 'audio/wav' }), `dictation-${recordedAt}.wav`);
      form.set('source', 'dictation');
      form.set('recorded_at', String(recordedAt));
      form.set('take_id', takeId);
      const stop = new AbortController();
      const sent = fetch(`${BACKEND_ADDRESS}/captures`, { method: 'POST', body: form, signal: stop.signal }).catch(() => null);
      await sleep(100 + attempt * 60);
      stop.abort();
      await sent;
      await sleep(1500);
      const added = (await captures()).filter((c) => !known.has(c.id));
      if (added.length === 1 && added[0].transcription_error?.kind === 'interrupted') cut = { takeId, capture: added[0] };
      else for (const c of added) await fetch(`${BACKEND_ADDRESS}/captures/${c.id}`, { method: 'DELETE' });
    }
    assert.ok(cut, 'a take stored without its words as its client left');
    t.diagnostic(`stored cut off: ${JSON.stringify(cut.capture)}`);

    // The app's copy of that take, as the page held it.
    await app.executeAsync(
      `const [id, base64, recordedAt, done] = arguments;
       const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
       const open = indexedDB.open('quillmar-takes', 1);
       open.onupgradeneeded = () => open.result.createObjectStore('takes', { keyPath: 'id' });
       open.onsuccess = () => {
         const tx = open.result.transaction('takes', 'readwrite');
         tx.objectStore('takes').put({ id, audio: bytes.buffer, type: 'audio/wav', name: 'dictation-' + recordedAt + '.wav', source: 'dictation', recordedAt });
         tx.oncomplete = () => done(true);
         tx.onerror = () => done(String(tx.error));
       };`,
      cut.takeId,
      audio.toString('base64'),
      recordedAt,
    );
    await app.execute(`window.history.pushState({}, '', '/captures'); window.dispatchEvent(new PopStateEvent('popstate'));`);
    const showNewest = `document.querySelector('[data-testid="captures-list"] li > button')?.click();
       return document.querySelector('[data-testid="capture-not-transcribed"]')?.textContent ?? ''`;
    await waitUntil(async () => (await app.execute(showNewest)) !== '', { timeout: 20000, what: 'the cut-off take on the Captures screen' });
    const reason = await app.execute(`return document.querySelector('[data-testid="capture-not-transcribed"]')?.textContent ?? ''`);
    t.diagnostic(`before: ${reason}`);
    shot('cut-off-take-before.png', await app.screenshot());
    assert.equal(reason, 'Not transcribed: Quillmar closed before it finished transcribing');

    // The app is started again: its pages offer the takes they hold.
    await app.closeMainWindow();
    await app.waitForAppExit(20000);
    await app.quit();
    app = await launchApp({ env: APP_ENV, keepDirs: true, dirs });
    const heard = await waitUntil(
      async () => {
        const c = (await captures()).find((x) => x.id === cut.capture.id);
        return c && !c.transcription_error && c.transcript_raw && c;
      },
      { timeout: 90000, interval: 500, what: 'the cut-off take with its words' },
    );
    t.diagnostic(`heard: ${JSON.stringify(heard)}`);
    assert.match(heard.transcript_raw, /park/);
    await waitUntil(() => app.execute(`return !!document.querySelector('nav a[href="/captures"]')`), { timeout: 60000, what: 'the routes' });
    await app.execute(`window.history.pushState({}, '', '/captures'); window.dispatchEvent(new PopStateEvent('popstate'));`);
    await waitUntil(() => app.execute(`document.querySelector('[data-testid="captures-list"] li > button')?.click();
      return /park/.test(document.querySelector('[data-testid="capture-detail"] textarea')?.value ?? '')`), {
      timeout: 20000,
      what: 'its words on the Captures screen',
    });
    shot('cut-off-take-with-its-words.png', await app.screenshot());
    // The copy went once the words came.
    await sleep(3000);
    const left = await app.executeAsync(
      `const done = arguments[0];
       setTimeout(() => done('no answer from the page storage'), 5000);
       const open = indexedDB.open('quillmar-takes', 1);
       open.onsuccess = () => { const r = open.result.transaction('takes').objectStore('takes').count(); r.onsuccess = () => done(r.result); };`,
    );
    assert.equal(left, 0);
  });
});
