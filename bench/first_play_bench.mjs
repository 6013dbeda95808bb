// The first Play after a page load, in the real app: the page is reloaded ten times, and each time, once the
// history is drawn and the user has looked at it for a moment, the pointer glides to a history row (400 ms, as a
// hand moves a mouse) and a press on the row plays it. The delay from
// the press to its first sound on the sound server's output (read from the output's monitor) is printed, and so
// is a second Play in the same page (another row, from its menu) for comparison. Goal: every first Play sounds
// within 500 ms of the press. QUILLMAR_BENCH_RELOADS sets the number of reloads (default 10);
// QUILLMAR_BENCH_VERBOSE=1 prints, for every first Play, when the page's audio output was made and started,
// when the clip was ready and when its clock first moved. Run through bench/first_play_bench.sh (private display,
// PulseAudio and network namespace); the run never fails on the goal.
import { execFileSync } from 'node:child_process';

import { launchApp, sleep, waitUntil, pageUntil as until } from '../tests/e2e/lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api } from '../tests/e2e/lib/backend.mjs';
import { listenToSink } from '../tests/e2e/lib/sound.mjs';

const RELOADS = Math.max(1, Number(process.env.QUILLMAR_BENCH_RELOADS ?? 10));
const VERBOSE = !!process.env.QUILLMAR_BENCH_VERBOSE;
const GOAL_MS = 500;
// How long the user looks at the page before pressing Play.
const LOOK_MS = 1500;
const SINK = 'spk';

// Notes, in the page, the moments that tell where a first Play's time goes: the press, the audio output's
// making and state changes, the clip ready and the clock first moving.
const WATCH = `
  window.__firstPlay = { marks: [] };
  const mark = (what) => window.__firstPlay.marks.push({ what, at: Date.now() });
  window.addEventListener('pointerdown', () => {
    window.__firstPlay.pressed ??= Date.now();
    mark('press');
    requestAnimationFrame(() => mark('frame'));
    setTimeout(() => mark('task'), 0);
  }, true);
  const Native = window.AudioContext;
  window.AudioContext = class extends Native {
    constructor(...args) {
      super(...args);
      mark('output made (' + this.state + ')');
      this.addEventListener('statechange', () => mark('output ' + this.state));
    }
  };
  const wrap = (proto, name, what) => {
    const original = proto[name];
    proto[name] = function (...args) {
      mark(what(this, args));
      const result = original.apply(this, args);
      if (result instanceof Promise) result.then(() => mark(what(this, args) + ' done'), () => {});
      return result;
    };
  };
  wrap(Native.prototype, 'resume', (ctx) => 'resume asked (' + ctx.state + ')');
  wrap(Native.prototype, 'suspend', (ctx) => 'suspend asked (' + ctx.state + ')');
  wrap(BaseAudioContext.prototype, 'decodeAudioData', () => 'decode');
  wrap(BaseAudioContext.prototype, 'createGain', () => 'player made');
  wrap(AudioBufferSourceNode.prototype, 'start', (node) => 'clip started (output ' + node.context.state + ')');
  wrap(window, 'fetch', (_, [url]) => 'fetch ' + String(url).split('/').pop());
  const bar = new MutationObserver(() => {
    if (document.querySelector('[data-testid=audio-player]')) {
      bar.disconnect();
      mark('bar in the page');
    }
  });
  bar.observe(document.body, { childList: true, subtree: true });
  let last = '';
  window.__quillmarAutomation.watchPlayer((p) => {
    const key = [p.audioId, p.isPlaying, p.duration > 0, p.currentTime > 0].join();
    if (key === last) return;
    last = key;
    if (p.audioId && !p.duration) mark('asked to play');
    if (p.duration > 0 && p.currentTime === 0 && !p.isPlaying) mark('clip ready');
    if (p.isPlaying) mark('playing');
    if (p.currentTime > 0) mark('clock moved');
  });
  return true;`;

/**
 * Where the clip's own sound begins (ms): the first 20 ms block as loud as the level the sink is listened for.
 * Speech opens with a moment of silence; the delay that is the player's own ends where the clip's first sample
 * comes out, which is the first sound minus this.
 */
async function clipOnsetMs(id, level = 0.01) {
  const wav = Buffer.from(await (await fetch(`${ADDRESS}/audio/${id}`)).arrayBuffer());
  let format, channels, rate, bits, data;
  for (let at = 12; at + 8 <= wav.length; ) {
    const name = wav.toString('ascii', at, at + 4);
    const size = wav.readUInt32LE(at + 4);
    if (name === 'fmt ') {
      format = wav.readUInt16LE(at + 8);
      channels = wav.readUInt16LE(at + 10);
      rate = wav.readUInt32LE(at + 12);
      bits = wav.readUInt16LE(at + 22);
    } else if (name === 'data') data = wav.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size % 2);
  }
  const bytes = bits / 8;
  const frames = Math.floor(data.length / (bytes * channels));
  const sample = (i, ch) => {
    const off = (i * channels + ch) * bytes;
    return format === 3 ? data.readFloatLE(off) : data.readIntLE(off, bytes) / 2 ** (bits - 1);
  };
  const block = Math.round(rate * 0.02);
  for (let start = 0; start + block <= frames; start += block) {
    let sum = 0;
    for (let i = start; i < start + block; i++) {
      let mono = 0;
      for (let ch = 0; ch < channels; ch++) mono += sample(i, ch) / channels;
      sum += mono * mono;
    }
    if (Math.sqrt(sum / block) > level) return Math.round((start / rate) * 1000);
  }
  return 0;
}

const rowCss = (id) => `[data-testid=history-row][data-id="${id}"]`;

/** Moves the pointer from the window's corner onto an element over `ms`, as a user's hand would. */
async function glideTo(app, elementId, ms) {
  const element = { 'element-6066-11e4-a52e-4f735466cecf': elementId };
  await app.request('POST', app.session('/actions'), {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', duration: 0, origin: 'viewport', x: 5, y: 5 },
        { type: 'pointerMove', duration: ms, origin: element, x: 0, y: 0 },
      ],
    }],
  });
  await app.request('DELETE', app.session('/actions'));
}

async function reload(app) {
  await app.execute('window.__reloadMark = true; setTimeout(() => location.reload(), 0); return true');
  await waitUntil(
    () =>
      app
        .execute(`return !window.__reloadMark && document.querySelectorAll('[data-testid=history-row][data-status=completed]').length >= 2`)
        .catch(() => false),
    { timeout: 60000, interval: 50, what: 'the history after the reload' },
  );
}

async function clipEnded(app) {
  await until(app, 'return !window.__quillmarAutomation.player().isPlaying', 'the clip to end', 30000);
}

/** Plays a row from its menu, as a second Play in the same page; answers the press time. */
async function playFromMenu(app, id) {
  const menu = `${rowCss(id)} button[aria-haspopup=menu]`;
  await app.execute('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', menu);
  await app.click(await app.findElement(menu));
  await until(app, `return [...document.querySelectorAll('[role=menuitem]')].some((m) => m.textContent.trim() === 'Play')`, 'the row menu');
  await app.execute(`[...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.trim() === 'Play').focus()`);
  await app.execute('window.__firstPlay.pressed = undefined; return true');
  await app.click(await app.findElement('[role=menuitem]:focus'));
  return app.execute('return window.__firstPlay.pressed');
}

const app = await launchApp();
const listener = listenToSink(SINK);
try {
  execFileSync('pactl', ['set-default-sink', SINK]);
  await until(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
  await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
  const voice = (await api('/profiles', { name: 'Ada', language: 'en' })).id;
  const ids = [];
  for (const text of ['The first line of the history.', 'The second line of the history.']) {
    const { id } = await api('/generate', { profile_id: voice, text, language: 'en' });
    await waitUntil(async () => (await api(`/history/${id}`)).status === 'completed', { timeout: 60000, interval: 200, what: `generation ${id}` });
    ids.push(id);
  }
  const onsets = {};
  for (const id of ids) onsets[id] = await clipOnsetMs(id);
  // A null sink's monitor that just gained a recording can stay mute for up to two seconds once.
  await sleep(2500);

  const rows = [];
  for (let n = 1; n <= RELOADS; n++) {
    await reload(app);
    await app.execute(WATCH);
    await sleep(LOOK_MS);
    const row = rowCss(ids[n % 2]);
    await app.execute('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', row);
    // The row's text area keeps its presses to itself: the press goes to the row's activity bars.
    const bars = await app.findElement(`${row} [data-testid=activity-bars]`);
    await glideTo(app, bars, 400);
    await app.click(bars);
    await until(app, 'return !!window.__firstPlay.marks.find((m) => m.what === "clock moved")', 'the clock to move', 30000);
    await sleep(1500);
    const { pressed, marks } = await app.execute('return window.__firstPlay');
    const sound = listener.firstSound(pressed, pressed + 5000);
    await clipEnded(app);
    await sleep(500);
    const again = await playFromMenu(app, ids[(n + 1) % 2]);
    await until(app, 'return window.__quillmarAutomation.player().currentTime > 0', 'the second clock', 30000);
    await sleep(1500);
    const soundAgain = listener.firstSound(again, again + 5000);
    const marksAgain = await app.execute('return window.__firstPlay.marks.filter((m) => m.at >= arguments[0])', again);
    await clipEnded(app);
    const delay = (heard, from, id) => (heard === null ? null : { sound: heard - from, clip: heard - from - onsets[id] });
    rows.push({ n, first: delay(sound, pressed, ids[n % 2]), again: delay(soundAgain, again, ids[(n + 1) % 2]) });
    if (VERBOSE) {
      const since = (list, from) => list.map((m) => `${m.what} +${m.at - from}`).join(', ');
      console.log(`reload ${n}: ${since(marks, pressed)}`);
      console.log(`  again: ${since(marksAgain, again)}`);
    }
  }

  const cell = (d, key) => (d === null ? 'never' : `${d[key]}`).padStart(11);
  console.log(`From the press on Play to the first sound on ${SINK}, and to the clip's first sample there (the first sound`);
  console.log(`less the silence the clip opens with: ${ids.map((id) => `${onsets[id]} ms`).join(' and ')}), in ms; goal: sound within ${GOAL_MS} ms.`);
  console.log('        first Play after a reload   Play again in the same page');
  console.log('reload        sound  clip starts         sound  clip starts');
  for (const r of rows) {
    console.log(`${String(r.n).padStart(6)}  ${cell(r.first, 'sound')}  ${cell(r.first, 'clip')}   ${cell(r.again, 'sound')}  ${cell(r.again, 'clip')}`);
  }
  const worst = (key, part) => Math.max(...rows.map((r) => (r[key] === null ? Infinity : r[key][part])));
  const late = rows.filter((r) => r.first === null || r.first.sound > GOAL_MS).length;
  console.log(`slowest first Play: sound ${worst('first', 'sound')} ms, clip ${worst('first', 'clip')} ms; ` +
    `slowest Play again: sound ${worst('again', 'sound')} ms, clip ${worst('again', 'clip')} ms; ` +
    `${late === 0 ? 'every first Play sounded within the goal' : `${late} of ${rows.length} first Plays over the goal`}`);
} finally {
  await listener.stop();
  await app.quit();
}
