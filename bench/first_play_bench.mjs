// The first Play after a page load, in the real app: the page is reloaded ten times, and each time, once the
// history is drawn and the user has looked at it for a moment, the pointer glides to a history row (400 ms, as a
// hand moves a mouse) and a press on the row plays it. The delay from the press to its first sound on the sound
// server's output (read from the output's monitor) is printed, and so is a second Play in the same page (another
// row, from its menu) for comparison. Then ten more reloads time a press that comes with no time over the row:
// the pointer glides over the page elsewhere, then jumps onto the row and presses at once (the page can fetch
// nothing ahead). Goal: every first Play sounds within 500 ms of the press. QUILLMAR_BENCH_RELOADS sets the number
// of reloads of each kind (default 10); QUILLMAR_BENCH_VERBOSE=1 prints, for every first Play, when the page's
// audio output was made and started, when the clip was fetched, decoded and started and when its clock first
// moved. Run through bench/first_play_bench.sh (private display, PulseAudio and network namespace); the run never
// fails on the goal. How long each reload took to draw the voices and the history is printed too.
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

/** Reloads the page; answers how long it took to draw the voices and the history (ms). */
async function reload(app) {
  const from = await app.execute('window.__reloadMark = true; setTimeout(() => location.reload(), 0); return Date.now()');
  const drawn = await waitUntil(
    () =>
      app
        .execute(`return !window.__reloadMark && document.querySelector('[data-testid=profile-card]') &&
          document.querySelectorAll('[data-testid=history-row][data-status=completed]').length >= 2 ? Date.now() : null`)
        .catch(() => null),
    { timeout: 60000, interval: 20, what: 'the voices and the history after the reload' },
  );
  return drawn - from;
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

  const delay = (heard, from, id) => (heard === null ? { sound: null } : { sound: heard - from, clip: heard - from - onsets[id] });
  const since = (list, from) => list.map((m) => `${m.what} +${m.at - from}`).join(', ');

  /** Reloads the page and plays a row by a press on it, the pointer coming over the row first or not. */
  async function firstPlay(n, hover) {
    const reloaded = await reload(app);
    await app.execute(WATCH);
    await sleep(LOOK_MS);
    const id = ids[n % 2];
    const row = rowCss(id);
    await app.execute('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', row);
    // The row's text area keeps its presses to itself: the press goes to the row's activity bars.
    const bars = await app.findElement(`${row} [data-testid=activity-bars]`);
    // Without hover, the pointer moves over the page as a user's does before a press, but not over the row.
    await glideTo(app, hover ? bars : await app.findElement('aside nav a'), 400);
    await app.click(bars);
    await until(app, 'return !!window.__firstPlay.marks.find((m) => m.what === "clock moved")', 'the clock to move', 30000);
    await sleep(1500);
    const { pressed, marks } = await app.execute('return window.__firstPlay');
    const sound = listener.firstSound(pressed, pressed + 5000);
    await clipEnded(app);
    if (VERBOSE) console.log(`reload ${n}${hover ? '' : ' (no hover)'}: ${since(marks, pressed)}`);
    return { reloaded, ...delay(sound, pressed, id) };
  }

  const rows = [];
  for (let n = 1; n <= RELOADS; n++) {
    const first = await firstPlay(n, true);
    await sleep(500);
    const again = await playFromMenu(app, ids[(n + 1) % 2]);
    await until(app, 'return window.__quillmarAutomation.player().currentTime > 0', 'the second clock', 30000);
    await sleep(1500);
    const soundAgain = listener.firstSound(again, again + 5000);
    const marksAgain = await app.execute('return window.__firstPlay.marks.filter((m) => m.at >= arguments[0])', again);
    await clipEnded(app);
    rows.push({ n, first, again: delay(soundAgain, again, ids[(n + 1) % 2]) });
    if (VERBOSE) console.log(`  again: ${since(marksAgain, again)}`);
  }
  for (const r of rows) r.unhovered = await firstPlay(r.n, false);

  const cell = (d, key) => (d.sound === null ? 'never' : `${d[key]}`).padStart(11);
  console.log(`From the press on Play to the first sound on ${SINK}, and to the clip's first sample there (the first sound`);
  console.log(`less the silence the clip opens with: ${ids.map((id) => `${onsets[id]} ms`).join(' and ')}), in ms; goal: sound within ${GOAL_MS} ms.`);
  console.log('        first Play after a reload   Play again in the same page   first Play, no hover        reload drawn');
  console.log('reload        sound  clip starts         sound  clip starts          sound  clip starts    (of both kinds)');
  for (const r of rows) {
    console.log(`${String(r.n).padStart(6)}  ${cell(r.first, 'sound')}  ${cell(r.first, 'clip')}   ${cell(r.again, 'sound')}  ` +
      `${cell(r.again, 'clip')}    ${cell(r.unhovered, 'sound')}  ${cell(r.unhovered, 'clip')}    ` +
      `${String(r.first.reloaded).padStart(6)} ${String(r.unhovered.reloaded).padStart(6)}`);
  }
  const worst = (key, part) => Math.max(...rows.map((r) => (r[key].sound === null ? Infinity : r[key][part])));
  const late = (key) => rows.filter((r) => r[key].sound === null || r[key].sound > GOAL_MS).length;
  const verdict = (key) => (late(key) === 0 ? 'all within the goal' : `${late(key)} of ${rows.length} over the goal`);
  console.log(`slowest first Play: sound ${worst('first', 'sound')} ms, clip ${worst('first', 'clip')} ms (${verdict('first')}); ` +
    `slowest Play again: sound ${worst('again', 'sound')} ms, clip ${worst('again', 'clip')} ms; ` +
    `slowest first Play with no hover: sound ${worst('unhovered', 'sound')} ms, clip ${worst('unhovered', 'clip')} ms (${verdict('unhovered')}); ` +
    `slowest reload: ${Math.max(...rows.flatMap((r) => [r.first.reloaded, r.unhovered.reloaded]))} ms`);
} finally {
  await listener.stop();
  await app.quit();
}
