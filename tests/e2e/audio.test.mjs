// The audio device commands through the real app and its page bridge, against the private PulseAudio server
// of the test run (two null sinks: "spk", the default, and "hp"). What the default sink plays is read back
// from its monitor by the app's own system audio capture.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { cannotRun, launchApp, noSoundServer, sleep, waitUntil } from './lib/app.mjs';

const skip =
  cannotRun() ?? noSoundServer() ?? false;

const SPEAKERS = { id: 'device_speakers_(high_definition_audio)', name: 'Speakers (High Definition Audio)', is_default: true };
const HEADPHONES = { id: 'device_headphones_(usb_audio_device)', name: 'Headphones (USB Audio Device)', is_default: false };
const NO_SAMPLES = 'No audio samples captured. Make sure audio is playing on your system during recording.';

// Page-side source of a mono 16-bit PCM WAV holding a half-scale sine, as a plain list of byte numbers (what
// the web interface sends as `audioData`). Built in the page so long clips never travel through WebDriver.
const TONE_WAV = `(freq, seconds, rate) => {
  const frames = Math.round(seconds * rate);
  const bytes = new Uint8Array(44 + frames * 2);
  const v = new DataView(bytes.buffer);
  const text = (at, s) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF'); v.setUint32(4, 36 + frames * 2, true); text(8, 'WAVE');
  text(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
  text(36, 'data'); v.setUint32(40, frames * 2, true);
  for (let i = 0; i < frames; i++) v.setInt16(44 + i * 2, Math.round(16383 * Math.sin(2 * Math.PI * freq * i / rate)), true);
  return Array.from(bytes);
}`;

// Starts `play_audio_to_devices` with a generated tone without waiting for its answer; `playResult` collects it.
function startTone(app, { freq, seconds, rate, deviceIds }) {
  return app.executeAsync(
    `const [freq, seconds, rate, deviceIds, done] = arguments;
     const audioData = (${TONE_WAV})(freq, seconds, rate);
     window.__audioTestPlay = window.__QUILLMAR_IPC__.invoke('play_audio_to_devices', { audioData, deviceIds })
       .then((value) => ({ ok: true, value: value === undefined ? null : value }), (error) => ({ ok: false, error }));
     done(true);`,
    freq,
    seconds,
    rate,
    deviceIds,
  );
}

// The answer of the playback that `startTone` began, or 'pending' when none came within `ms` (kept below the
// WebDriver script time-out).
function playResult(app, ms) {
  return app.executeAsync(
    `const [ms, done] = arguments;
     Promise.race([window.__audioTestPlay, new Promise((r) => setTimeout(() => r('pending'), ms))]).then(done);`,
    ms,
  );
}

// A 16-bit PCM WAV file: its format and the first channel as numbers in -1..1. Fails on any malformed header.
function parseWav(buf) {
  assert.ok(buf.length >= 44, `WAV of ${buf.length} bytes`);
  assert.equal(buf.toString('latin1', 0, 4), 'RIFF');
  assert.equal(buf.readUInt32LE(4), buf.length - 8, 'RIFF size');
  assert.equal(buf.toString('latin1', 8, 12), 'WAVE');
  let at = 12;
  let fmt = null;
  let data = null;
  while (at + 8 <= buf.length) {
    const id = buf.toString('latin1', at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    assert.ok(at + 8 + size <= buf.length, `chunk ${id} of ${size} bytes runs past the end`);
    if (id === 'fmt ') {
      fmt = {
        format: buf.readUInt16LE(at + 8),
        channels: buf.readUInt16LE(at + 10),
        rate: buf.readUInt32LE(at + 12),
        byteRate: buf.readUInt32LE(at + 16),
        blockAlign: buf.readUInt16LE(at + 20),
        bits: buf.readUInt16LE(at + 22),
      };
    } else if (id === 'data') {
      data = buf.subarray(at + 8, at + 8 + size);
    }
    at += 8 + size + (size & 1);
  }
  assert.ok(fmt && data, 'fmt and data chunks');
  assert.equal(fmt.format, 1, 'PCM');
  assert.equal(fmt.bits, 16);
  assert.ok(fmt.channels > 0 && fmt.rate > 0, JSON.stringify(fmt));
  assert.equal(fmt.blockAlign, fmt.channels * 2);
  assert.equal(fmt.byteRate, fmt.rate * fmt.blockAlign);
  assert.equal(data.length % fmt.blockAlign, 0, 'whole frames');
  const left = [];
  for (let i = 0; i < data.length; i += fmt.blockAlign) left.push(data.readInt16LE(i) / 32768);
  return { ...fmt, left };
}

const rms = (v) => Math.sqrt(v.reduce((s, x) => s + x * x, 0) / Math.max(v.length, 1));

// Upward zero crossings per second.
function crossingFrequency(v, rate) {
  let n = 0;
  for (let i = 1; i < v.length; i++) if (v[i - 1] < 0 && v[i] >= 0) n++;
  return (n * rate) / v.length;
}

describe('audio devices through the page bridge', { skip }, () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.quit();
  });

  // First in this file: the app's capture state must be untouched.
  test('stopping a capture that was never started answers the no-samples text', async () => {
    assert.deepEqual(await app.invoke('is_system_audio_supported'), { ok: true, value: true });
    assert.deepEqual(await app.invoke('stop_system_audio_capture'), { ok: false, error: NO_SAMPLES });
  });

  test('the output devices are both sinks with their ids, names and the default flag', async () => {
    assert.deepEqual(await app.invoke('list_audio_output_devices'), { ok: true, value: [SPEAKERS, HEADPHONES] });
    // The fields arrive in the record's own order (a page reads them in the order they stand in the answer).
    const order = await app.executeAsync(`const done = arguments[0];
      window.__QUILLMAR_IPC__.invoke('list_audio_output_devices').then((v) => done(v.map((d) => Object.keys(d))));`);
    assert.deepEqual(order, [['id', 'name', 'is_default'], ['id', 'name', 'is_default']]);
  });

  test('ids that name no device and bytes that are no audio file are refused with their texts', async () => {
    const tone = [440, 0.2, 8000];
    const cases = [
      [[], 'No matching devices found'],
      [['device_nothing_here'], 'No matching devices found'],
      [[SPEAKERS.id.toUpperCase()], 'No matching devices found'],
      [['device_speakers (high definition audio)'], 'No matching devices found'],
      [[SPEAKERS.name], 'No matching devices found'],
    ];
    for (const [deviceIds, error] of cases) {
      await startTone(app, { freq: tone[0], seconds: tone[1], rate: tone[2], deviceIds });
      assert.deepEqual(await playResult(app, 20000), { ok: false, error }, JSON.stringify(deviceIds));
    }
    // Decoding comes before the device walk, so the decoder's text wins even for a present device.
    const garbage = await app.invoke('play_audio_to_devices', { audioData: [1, 2, 3, 4, 5], deviceIds: [SPEAKERS.id] });
    assert.equal(garbage.ok, false);
    assert.match(garbage.error, /^Failed to probe audio: ./);
  });

  test('a tone played on the default device is captured from its monitor as a WAV', async () => {
    assert.deepEqual(await app.invoke('start_system_audio_capture', { maxDurationSecs: 120 }), { ok: true, value: null });
    // A null sink's monitor that just gained a recording can stay mute for up to two seconds once; let that pass
    // so the whole tone is heard.
    await sleep(2500);
    // As the web interface does: stop whatever plays, then play (the play clears the stop again).
    assert.deepEqual(await app.invoke('stop_audio_playback'), { ok: true, value: null });
    await startTone(app, { freq: 440, seconds: 1.5, rate: 48000, deviceIds: [SPEAKERS.id, SPEAKERS.id] });
    assert.deepEqual(await playResult(app, 25000), { ok: true, value: null });
    // The same id twice plays the device once.
    assert.match(app.stderr(), /play_audio_to_devices called with \d+ bytes, 2 device IDs/);
    assert.match(app.stderr(), /Playing to 1 device\(s\)/);

    const stopped = await app.invoke('stop_system_audio_capture');
    assert.equal(stopped.ok, true, stopped.error);
    assert.equal(typeof stopped.value, 'string');
    const bytes = Buffer.from(stopped.value, 'base64');
    assert.equal(bytes.toString('base64'), stopped.value, 'the answer is plain Base64');
    const wav = parseWav(bytes);
    assert.ok(wav.left.length > wav.rate * 1.5, `${wav.left.length} frames at ${wav.rate} Hz`);

    // The loudest quarter second carries the half-scale sine (RMS about 0.354) at its frequency.
    const win = Math.floor(wav.rate / 4);
    let loudest = [];
    for (let at = 0; at + win <= wav.left.length; at += Math.floor(win / 4)) {
      const w = wav.left.slice(at, at + win);
      if (rms(w) > rms(loudest)) loudest = w;
    }
    assert.ok(Math.abs(rms(loudest) - 0.354) < 0.05, `loudest RMS ${rms(loudest)}`);
    const first = wav.left.findIndex((x) => Math.abs(x) > 0.05);
    const last = wav.left.findLastIndex((x) => Math.abs(x) > 0.05);
    const tone = wav.left.slice(first, last + 1);
    assert.ok(tone.length > wav.rate, `${tone.length} frames of tone`);
    const f = crossingFrequency(tone, wav.rate);
    assert.ok(Math.abs(f - 440) < 15, `tone at ${f} Hz`);

    // The recording stays until the next start: a second stop answers the same file.
    assert.deepEqual(await app.invoke('stop_system_audio_capture'), stopped);
  });

  test('stop_audio_playback ends a long playback, which then answers null', async () => {
    const from = app.stderr().length;
    assert.deepEqual(await app.invoke('stop_audio_playback'), { ok: true, value: null });
    // A minute of tone: the answer below comes long before its natural end.
    await startTone(app, { freq: 440, seconds: 60, rate: 8000, deviceIds: [SPEAKERS.id] });
    await waitUntil(() => app.stderr().slice(from).includes('play_to_device: Stream started successfully'), {
      timeout: 30000,
      what: 'the playback to start',
    });
    assert.equal(await playResult(app, 1000), 'pending', 'the playback goes on until it is stopped');
    assert.deepEqual(await app.invoke('stop_audio_playback'), { ok: true, value: null });
    assert.deepEqual(await playResult(app, 20000), { ok: true, value: null });
    const log = app.stderr().slice(from);
    assert.match(log, /play_to_device: Function completed successfully/);
    assert.match(log, /play_audio_to_devices completed successfully/);
  });
});
