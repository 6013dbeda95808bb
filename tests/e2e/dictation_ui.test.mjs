// Dictation through the interface, in the real app, from the microphone to the text field: the private PulseAudio
// server's default source plays an espeak-ng sentence over and over; the readiness models installed from the
// settings' readiness panel and the global shortcut switched on there arm the hotkey (nothing is invoked by the
// test); the default chord held with XTest while a GTK text field has the focus records a take in the pill window,
// the backend transcribes and refines it, the sentence is pasted into the field and the clipboard the user had
// (text and an image) comes back; the capture is listed on the Captures screen. A new push-to-talk chord saved
// with the chord picker re-arms the hotkey: the new chord starts a take, the old one no longer does.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { launchApp, noSoundServer, sleep, waitUntil } from './lib/app.mjs';
import { armDictation, cannotRunOnDesktop, keys, selectionGet, speakIntoMicrophone, startTextField, textFieldFixture, xkeysTool } from './lib/desktop.mjs';

const SENTENCE = 'we are going to the park';
const CLIPBOARD_TEXT = 'the user’s own clipboard ✓';

function cannotRunHere() {
  const reason = cannotRunOnDesktop({ tools: [xkeysTool, textFieldFixture], programs: ['xdotool', 'xclip', 'espeak-ng', 'paplay', 'pactl'] });
  return reason ?? noSoundServer();
}

/** A small real PNG (4x4, a colour per row): what an image on the user's clipboard looks like. */
function png() {
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    data.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(4, 0);
  header.writeUInt32BE(4, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0]].map((rgb) => [0, ...rgb, ...rgb, ...rgb, ...rgb]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.from(rows.flat()))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const clipboard = (target) => selectionGet('clipboard', { target, bytes: target === 'image/png' });

/** Client-side navigation: the sidebar's links and the router, without reloading the page. */
async function go(app, path) {
  await app.execute(`window.history.pushState({}, '', arguments[0]); window.dispatchEvent(new PopStateEvent('popstate'));`, path);
  await waitUntil(async () => (await app.execute(`return location.pathname`)) === path, { what: `the page at ${path}` });
}

const text = (app, css) => app.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent).join('\\n');`, css);

async function clickButton(app, label) {
  const clicked = await app.execute(
    `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0] && !e.disabled);
     if (b) b.click();
     return !!b;`,
    label,
  );
  assert.ok(clicked, `a button "${label}"`);
}

async function hold(chord, ms = 2500) {
  keys(...chord.flatMap((k) => ['down', k]));
  await sleep(ms);
  const released = Date.now();
  keys(...[...chord].reverse().flatMap((k) => ['up', k]));
  return released;
}

describe('dictation through the interface', { skip: cannotRunHere() ?? false }, () => {
  let app;
  let dir;
  let silence;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'qm-dictui-'));
    silence = speakIntoMicrophone('qm_dictate', SENTENCE, dir);
    app = await launchApp({ env: { QUILLMAR_REAL_CAPTURE_DEVICES: '1' } });
    await waitUntil(() => app.execute(`return !!document.querySelector('nav a[href="/captures"]')`), {
      timeout: 60000,
      what: 'the routes after the backend started',
    });
  });
  after(async () => {
    keys('up', 'Shift_R', 'up', 'Control_R', 'up', 'Alt_L', 'up', 'k');
    await app?.quit();
    silence?.();
    rmSync(dir, { recursive: true, force: true });
  });

  test('the readiness panel installs the models, and the shortcut switched on arms the default chord', async () => {
    await armDictation(app);
  });

  test('the default chord held over a focused text field dictates the sentence into it and gives the clipboard back', async (t) => {
    await app.record('dictate:start');
    await app.record('dictate:stop');
    await app.record('capture:created');
    const image = png();
    const imageFile = join(dir, 'clip.png');
    writeFileSync(imageFile, image);
    const field = await startTextField({ dir, clipboard: { text: CLIPBOARD_TEXT, image: imageFile } });
    try {
      assert.equal(clipboard('UTF8_STRING'), CLIPBOARD_TEXT, 'the field’s program owns the clipboard');
      // Held long enough for the microphone to start (a second or more when the machine is busy) and hear the
      // sentence, which lasts about 2 s with its pause, at least once whole.
      const released = await hold(['Control_R', 'Shift_R'], 7000);
      await waitUntil(async () => (await app.events('dictate:start')).length === 1, { what: 'the default chord to start a take' });
      const [start] = await app.events('dictate:start');
      assert.equal(start.payload.focus?.pid, field.pid, JSON.stringify(start.payload));
      await waitUntil(async () => (await app.events('dictate:stop')).length === 1, { what: 'the release to stop it' });

      const pasted = await waitUntil(() => field.text(), { timeout: 120000, interval: 200, what: 'the text in the field' });
      t.diagnostic(`pasted "${pasted}" ${((Date.now() - released) / 1000).toFixed(1)} s after the release`);
      const words = SENTENCE.split(' ').filter((w) => pasted.toLowerCase().includes(w));
      assert.ok(words.length >= 3, `the field holds the sentence's words: "${pasted}"`);
      const [created] = await app.events('capture:created');
      assert.equal(created?.payload?.capture?.source, 'dictation');

      // The clipboard is the user's again, text and image, once the paste has been fetched.
      await waitUntil(() => clipboard('UTF8_STRING') === CLIPBOARD_TEXT, { timeout: 10000, what: 'the clipboard text back' });
      assert.match(clipboard('TARGETS'), /image\/png/);
      assert.ok(clipboard('image/png').equals(image), 'the clipboard image comes back byte for byte');

      // The capture is on the Captures screen with its text.
      await go(app, '/captures');
      const id = created.payload.capture.id;
      await waitUntil(
        async () => (await text(app, 'body')).includes(pasted.trim().replace(/[.!?]$/, '').slice(0, 12)),
        { timeout: 15000, what: 'the capture on the Captures screen' },
      );
      t.diagnostic(`capture ${id} listed`);
    } finally {
      field.stop();
    }
  });

  test('a new push-to-talk chord re-arms the hotkey: the new chord starts a take, the old one does not', async () => {
    await app.execute(`window.__e2eEvents['dictate:start'] = []`);
    await go(app, '/settings/captures');
    await waitUntil(() => app.execute(`return !!document.getElementById('hotkeyEnabled')`), { what: 'the capture settings' });
    await app.execute(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Change').click()`);
    await waitUntil(() => app.execute(`return !!document.querySelector('[data-testid="chord-capture"]')`), { what: 'the chord picker' });
    // The picker reads the page's own key events; the dictate chord must not fire while it records.
    await app.execute(
      `for (const [type, code, key] of [['keydown', 'AltLeft', 'Alt'], ['keydown', 'KeyK', 'k'], ['keyup', 'KeyK', 'k'], ['keyup', 'AltLeft', 'Alt']])
         window.dispatchEvent(new KeyboardEvent(type, { code, key, bubbles: true, cancelable: true }));`,
    );
    await clickButton(app, 'Save');
    await waitUntil(async () => (await text(app, 'kbd')).includes('AltL'), { what: 'the new chord on the settings' });
    await sleep(500);

    const field = await startTextField({ dir });
    try {
      await hold(['Control_R', 'Shift_R'], 800);
      await sleep(500);
      assert.equal((await app.events('dictate:start')).length, 0, 'the old chord no longer starts a take');
      await hold(['Alt_L', 'k'], 1500);
      await waitUntil(async () => (await app.events('dictate:start')).length === 1, { what: 'the new chord to start a take' });
    } finally {
      field.stop();
    }
  });
});
