// The first words of a dictation, in the real app: the microphone is a private PulseAudio source that hears
// silence until a sentence starts a tenth of a second after the push-to-talk chord goes down (held with XTest over a GTK text
// field); the sentence arrives in the field opening words first, the stored capture is as long as the app had the
// microphone open for the chord (which a loaded machine may open late and close late), and the clipboard the user
// had comes back. Without a take the app holds no recording stream on the
// microphone. A microphone unplugged mid-take, and a machine without one, end in an error on the pill (read from
// the pill page's trace) with nothing pasted; the part of a take recorded before the unplugging is kept.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { noSoundServer, sleep, waitUntil } from './lib/app.mjs';
import { BACKEND_ADDRESS } from './lib/backend.mjs';
import {
  appRecordings,
  cannotRunOnDesktop,
  keys,
  launchDictationApp,
  selectionGet,
  startTextField,
  textFieldFixture,
  virtualMicrophone,
  watchRecording,
  xkeysTool,
} from './lib/desktop.mjs';

const SENTENCE = 'we are going to the park';
const CLIPBOARD_TEXT = 'what the user copied before';
const HOLD_MS = 4000;
const SPEAKS_AFTER_MS = 100;

function cannotRunHere() {
  const reason = cannotRunOnDesktop({ tools: [xkeysTool, textFieldFixture], programs: ['espeak-ng', 'paplay', 'pacat', 'pactl', 'xclip'] });
  return reason ?? noSoundServer();
}

/** Where sound first rises in a 16-bit WAV: milliseconds from its start to the first 10 ms louder than `level`. */
function onsetMs(wav, level = 0.02) {
  let at = 12;
  let format = null;
  while (at + 8 <= wav.length) {
    const id = wav.toString('latin1', at, at + 4);
    const size = wav.readUInt32LE(at + 4);
    if (id === 'fmt ') format = { channels: wav.readUInt16LE(at + 10), rate: wav.readUInt32LE(at + 12) };
    if (id === 'data' && format) {
      const frame = 2 * format.channels;
      const window = Math.round(format.rate / 100);
      const frames = Math.floor(Math.min(size, wav.length - at - 8) / frame);
      for (let w = 0; (w + 1) * window <= frames; w++) {
        let sum = 0;
        for (let i = w * window; i < (w + 1) * window; i++) sum += (wav.readInt16LE(at + 8 + i * frame) / 32768) ** 2;
        if (Math.sqrt(sum / window) > level) return w * 10;
      }
      return null;
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('not a WAV with a format and a data chunk');
}

describe('a dictation keeps the words spoken as the chord goes down', { skip: cannotRunHere() ?? false }, () => {
  let app;
  let dir;
  let undoMicrophone;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'qm-dictstart-'));
    execFileSync('espeak-ng', ['-v', 'en-us', '-w', join(dir, 'sentence.wav'), SENTENCE]);
    undoMicrophone = virtualMicrophone('qm_start');
    execFileSync('pactl', ['upload-sample', join(dir, 'sentence.wav'), 'qm_sentence']);
    app = await launchDictationApp();
  });
  after(async () => {
    keys('up', 'Shift_R', 'up', 'Control_R');
    await app?.quit();
    undoMicrophone?.();
    execFileSync('pactl', ['remove-sample', 'qm_sentence'], { stdio: 'ignore' });
    rmSync(dir, { recursive: true, force: true });
  });

  test('the sentence arrives with its opening words, the capture is as long as the hold, and the clipboard comes back', async (t) => {
    assert.equal(appRecordings(app.pid), 0, 'no recording stream before the press');
    const field = await startTextField({ dir, clipboard: { text: CLIPBOARD_TEXT } });
    let speaker;
    const recording = watchRecording(app.pid);
    try {
      const pressed = Number(execFileSync(xkeysTool, ['down', 'Control_R', 'down', 'Shift_R'], { encoding: 'utf8' }));
      // A tenth of a second after the press, the soonest a take is promised to hold what is said (nobody speaks
      // sooner), from the server's sample cache (a new stream would take some 100 ms to start). Started at once, the
      // sentence raced the microphone's opening some 20 ms after the press on an idle machine and was cut by a few ms.
      await sleep(Math.max(0, SPEAKS_AFTER_MS - (Date.now() - pressed)));
      speaker = spawn('pactl', ['play-sample', 'qm_sentence', 'qm_start'], { stdio: 'ignore' });
      await sleep(HOLD_MS / 2);
      assert.equal(appRecordings(app.pid), 1, 'one recording stream while the chord is held');
      await sleep(Math.max(0, HOLD_MS - (Date.now() - pressed)));
      const released = Number(execFileSync(xkeysTool, ['up', 'Shift_R', 'up', 'Control_R'], { encoding: 'utf8' }));
      await waitUntil(() => recording.closed !== null, { timeout: 10000, interval: 20, what: 'the microphone to close at the release' });

      const pasted = await waitUntil(() => field.text(), { timeout: 60000, interval: 50, what: 'the text in the field' });
      t.diagnostic(`pasted "${pasted}"`);
      await waitUntil(async () => (await app.events('capture:created')).length === 1, { what: 'the capture' });
      const [{ payload: { capture } }] = await app.events('capture:created');
      const hold = released - pressed;
      // The take holds the silence before the sentence, so none of the sentence's start is lost.
      const wav = Buffer.from(await (await fetch(`${BACKEND_ADDRESS}/captures/${capture.id}/audio`)).arrayBuffer());
      const onset = onsetMs(wav);
      const open = `the microphone seen open ${recording.opened - pressed} ms after the press and closed ${recording.closed - released} ms after the release`;
      t.diagnostic(`held ${hold} ms, stored ${capture.duration_ms} ms (${open}); the sentence begins ${onset} ms into the take`);
      // The take holds what the microphone heard from the press to the release: never more than from the press to
      // the moment it was seen closed (the device's last block aside), and most of the time it was seen open up to
      // the release (a sound server under load may wake late or drop blocks).
      assert.ok(capture.duration_ms >= (released - recording.opened) / 2, `stored ${capture.duration_ms} ms of a ${hold} ms hold (${open})`);
      assert.ok(capture.duration_ms <= recording.closed - pressed + 100, `stored ${capture.duration_ms} ms of a ${hold} ms hold (${open})`);
      assert.ok(onset !== null && onset >= 20, `the take begins with the silence before the sentence (sound at ${onset} ms)`);
      // The opening words lead the text.
      const words = pasted.toLowerCase().split(/\W+/).filter(Boolean);
      assert.deepEqual(words.slice(0, 3), SENTENCE.split(' ').slice(0, 3), `the opening words lead "${pasted}"`);
      const heard = SENTENCE.split(' ').filter((w) => words.includes(w));
      assert.ok(heard.length >= 4, `most of the sentence in "${pasted}"`);

      await waitUntil(() => selectionGet('clipboard', { target: 'UTF8_STRING' }) === CLIPBOARD_TEXT, {
        timeout: 10000,
        what: 'the clipboard text back',
      });
    } finally {
      recording.stop();
      speaker?.kill('SIGTERM');
      field.stop();
    }
  });

  /** Clears the recorded events; answers the pill's errors (their texts) and the captures made since. */
  async function since() {
    await app.execute(`window.__e2eEvents['capture:created'] = []; window.__e2eEvents['dictate:trace'] = [];`);
    return {
      errors: async () => (await app.events('dictate:trace')).filter((e) => e.payload.stage === 'error').map((e) => e.payload.message),
      captures: async () => (await app.events('capture:created')).map((e) => e.payload.capture),
    };
  }

  test('a microphone unplugged mid-take: the pill says so, nothing is pasted, and what was said is kept', async (t) => {
    // A second microphone over the same sound, unplugged 1.5 s into the take.
    const plug = execFileSync('pactl', ['load-module', 'module-remap-source', 'master=qm_start.monitor', 'source_name=qm_usb']).toString().trim();
    let unplugged = false;
    execFileSync('pactl', ['set-default-source', 'qm_usb']);
    const seen = await since();
    const field = await startTextField({ dir });
    const speaker = spawn('paplay', ['-d', 'qm_start', join(dir, 'sentence.wav')], { stdio: 'ignore' });
    const recording = watchRecording(app.pid);
    try {
      const pressed = Number(execFileSync(xkeysTool, ['down', 'Control_R', 'down', 'Shift_R'], { encoding: 'utf8' }));
      await waitUntil(() => recording.opened !== null, { timeout: 10000, interval: 20, what: 'the microphone open' });
      await sleep(Math.max(0, 1500 - (Date.now() - pressed)));
      const unplugging = Date.now();
      execFileSync('pactl', ['unload-module', plug]);
      unplugged = true;
      const gone = Date.now();
      const [error] = await waitUntil(() => seen.errors().then((e) => e.length && e), { timeout: 5000, interval: 50, what: 'the error on the pill' });
      t.diagnostic(`the pill says "${error}"`);
      assert.match(error, /microphone stopped recording/i);
      await sleep(Math.max(0, 3000 - (Date.now() - pressed)));
      keys('up', 'Shift_R', 'up', 'Control_R');
      assert.equal(appRecordings(app.pid), 0, 'the microphone is closed');

      const [kept] = await waitUntil(() => seen.captures().then((c) => c.length && c), { timeout: 20000, what: 'the kept take' });
      t.diagnostic(`kept ${kept.duration_ms} ms of a take unplugged ${gone - pressed} ms after the press (open ${recording.opened - pressed} ms after it)`);
      // What was recorded from the microphone's opening to its unplugging: never more than from the press, and most
      // of the time it was seen open.
      assert.ok(kept.duration_ms >= (unplugging - recording.opened) / 2, `kept ${kept.duration_ms} ms`);
      assert.ok(kept.duration_ms <= gone - pressed + 100, `kept ${kept.duration_ms} ms`);
      await sleep(2000);
      assert.equal(field.text(), '', 'nothing pasted');
      assert.equal((await seen.captures()).length, 1, 'one capture');
    } finally {
      recording.stop();
      speaker.kill('SIGTERM');
      field.stop();
      keys('up', 'Shift_R', 'up', 'Control_R');
      execFileSync('pactl', ['set-default-source', 'qm_start_in']);
      if (!unplugged) execFileSync('pactl', ['unload-module', plug]);
    }
  });

  test('without a microphone the chord tells why on the pill, and nothing is recorded or pasted', async (t) => {
    // What the sound server falls back to when no input device exists: a monitor of an output.
    execFileSync('pactl', ['set-default-source', 'qm_start.monitor']);
    const seen = await since();
    const field = await startTextField({ dir });
    try {
      keys('down', 'Control_R', 'down', 'Shift_R');
      const [error] = await waitUntil(() => seen.errors().then((e) => e.length && e), { timeout: 5000, interval: 50, what: 'the error on the pill' });
      t.diagnostic(`the pill says "${error}"`);
      assert.match(error, /No microphone found/);
      assert.equal(appRecordings(app.pid), 0, 'no recording stream');
      await sleep(1000);
      keys('up', 'Shift_R', 'up', 'Control_R');
      await sleep(2000);
      assert.equal(field.text(), '', 'nothing pasted');
      assert.deepEqual(await seen.captures(), [], 'no capture');
    } finally {
      field.stop();
      keys('up', 'Shift_R', 'up', 'Control_R');
      execFileSync('pactl', ['set-default-source', 'qm_start_in']);
    }
  });
});
